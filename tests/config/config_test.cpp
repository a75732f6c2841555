/*
 * Pins the built-in settings, so a changed value fails here until its expectation changes too. The
 * update key is unpacked in two layers: the setting is base64 of a whole key file, and that file's
 * second line is base64 again.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../support/base64.hpp"
#include "url/url.hpp"

namespace palvorn {
namespace {

// Decoded bytes as text; a marker that matches nothing when the text is not base64.
std::string base64_text(std::string_view text) {
  auto bytes = testing::base64_decode(text);
  if (!bytes) return "<invalid base64>";
  return std::string(bytes->begin(), bytes->end());
}

TEST(BuiltInConfig, UpdatePublicKeyIsAWholeMinisignPublicKeyFile) {
  // The file is 39 characters of comment, 16 of key id, a newline, 56 of key text and a last
  // newline: 113 bytes, which base64 pads to 38 groups of 4, or 152.
  ASSERT_EQ(config::kUpdatePubkey.size(), 152u);
  const std::string file = base64_text(config::kUpdatePubkey);

  // The committed key file and the configured text are the same key.
  std::ifstream in(PALVORN_UPDATE_KEY_FILE, std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(file, committed.str());

  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(file.compare(0, prefix.size(), prefix), 0);
  const size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id_hex = file.substr(prefix.size(), newline - prefix.size());
  ASSERT_EQ(key_id_hex.size(), 16u);

  std::string key_line = file.substr(newline + 1);
  ASSERT_FALSE(key_line.empty());
  ASSERT_EQ(key_line.back(), '\n');
  key_line.pop_back();
  const std::string key = base64_text(key_line);
  // Algorithm tag, key id, then the Ed25519 key. The loop below reads up to byte 9, so a shorter
  // key must stop the test here.
  ASSERT_EQ(key.size(), 2u + 8u + 32u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id as a number whose bytes are stored little-endian.
  std::string id_from_key;
  // Goes from the id's last byte to its first. The unsigned cast keeps a byte above 0x7F at two
  // digits, which is all that buf holds beside the terminator.
  for (int i = 9; i >= 2; --i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(key[i]));
    id_from_key += buf;
  }
  EXPECT_EQ(id_from_key, key_id_hex);
}

TEST(BuiltInConfig, IdentityAndUpdater) {
  EXPECT_EQ(config::kProductName, "Palvorn");
  EXPECT_EQ(config::kVersion, "1.4.4");
  EXPECT_EQ(config::kIdentifier, "com.velmora.desktop");
  EXPECT_EQ(config::kInstallMode, "passive");
  // The numeric and the text version have to be raised together.
  const std::string version = std::to_string(config::kPackageVersion.major) + "." +
                              std::to_string(config::kPackageVersion.minor) + "." +
                              std::to_string(config::kPackageVersion.patch);
  EXPECT_EQ(version, config::kVersion);

  ASSERT_EQ(config::kUpdateEndpoints.size(), 1u);
  auto endpoint = Url::parse(config::kUpdateEndpoints[0]);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_EQ(endpoint->path(), "/desktop/latest.json");
}

}  // namespace
}  // namespace palvorn
