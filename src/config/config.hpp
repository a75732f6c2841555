#pragma once
// The built-in configuration: identity, package information and updater settings. All of it is fixed
// at build time; nothing here changes while the program runs.
#include <array>
#include <string_view>

namespace palvorn::config {

inline constexpr std::string_view kProductName = "Palvorn";
inline constexpr std::string_view kVersion = "1.4.4";
inline constexpr std::string_view kIdentifier = "com.velmora.desktop";
inline constexpr std::string_view kPackageDescription = "Palvorn desktop app";
inline constexpr std::string_view kPackageName = "velmora-desktop";
inline constexpr std::string_view kPackageAuthors = "";
// The folder whose files become the embedded assets, each under its path relative to it.
inline constexpr std::string_view kAssetFolder = "splash";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend constexpr auto operator<=>(const SemVer&, const SemVer&) = default;
};

// kVersion as a semantic version.
inline constexpr SemVer kPackageVersion{1, 4, 4};

// Updater settings. No other updater setting exists: no extra headers, no time-out, no proxy.
inline constexpr std::array<std::string_view, 1> kUpdateEndpoints = {
    "https://updates.palvorn.app/desktop/latest.json"};
// The update-signing public key: base64 of the whole minisign public-key file (config/update-key.pub):
// an untrusted-comment line naming the key id, then the key line (algorithm "Ed", key id, Ed25519 key).
inline constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzRFMDU4Q0VCNUEyQjdDRQpSV1RPdDZLMXpsamdORjhzb0NC"
    "VXVhM2YwQTZVSUZXQ1B0T1JuUnYxeVNuSzg5VklZWituWElkMAo=";
// How the Windows installer runs (kept for the installer command line builder).
inline constexpr std::string_view kInstallMode = "passive";

}  // namespace palvorn::config
