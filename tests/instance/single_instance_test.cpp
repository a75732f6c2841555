#include "instance/single_instance.hpp"

#include <gtest/gtest.h>

namespace palvorn {
namespace {

using Args = std::vector<std::string>;

TEST(HandOver, EncodesDirectoryAndArgumentsWithOneNul) {
  const std::string msg = encode_hand_over("/home/ana", {"/usr/bin/palvorn", "--autostart"});
  EXPECT_EQ(msg, std::string("/home/ana|/usr/bin/palvorn|--autostart\0", 39));
  EXPECT_EQ(encode_hand_over("", {"palvorn"}), std::string("|palvorn\0", 9));

  auto back = decode_hand_over(kHandOverTag, msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cwd, "/home/ana");
  EXPECT_EQ(back->args, (Args{"/usr/bin/palvorn", "--autostart"}));
}

TEST(HandOver, SplitsAtEveryBarAndStopsAtTheFirstNul) {
  struct Case {
    std::string bytes;
    std::string cwd;
    Args args;
  };
  const Case cases[] = {
      // A "|" inside an argument arrives as two arguments.
      {std::string("/tmp|palvorn|a|b\0", 17), "/tmp", {"palvorn", "a", "b"}},
      {std::string("/tmp|x\0junk|y", 13), "/tmp", {"x"}},
      {"/no/nul|p", "/no/nul", {"p"}},
      {std::string("\0", 1), "", {}},
      {"||", "", {"", ""}},
      // Invalid UTF-8 is replaced, not dropped: a lone continuation byte, a truncated
      // three-byte sequence, an overlong form and a surrogate.
      {"d\x80|\xE2\x82|\xC0\xAF|\xED\xA0\x80|\xE2\x82\xAC",
       "d\xEF\xBF\xBD",
       {"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) {
    auto h = decode_hand_over(kHandOverTag, c.bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cwd, c.cwd);
    EXPECT_EQ(h->args, c.args);
  }
}

TEST(HandOver, OtherTagsAreIgnoredAndNamesCarryTheSuffixes) {
  EXPECT_FALSE(decode_hand_over(1541, std::string("/|p\0", 4)));
  const auto names = single_instance_names("com.velmora.desktop");
  EXPECT_EQ(names.lock, "com.velmora.desktop-sim");
  EXPECT_EQ(names.class_, "com.velmora.desktop-sic");
  EXPECT_EQ(names.title, "com.velmora.desktop-siw");
}

TEST(HandOverSocket, AlwaysFitsInASocketAddress) {
  const std::string id = "com.velmora.desktop";
  const std::string fallback = "/tmp/palvorn-1000";
  // A usual runtime folder: the readable name.
  EXPECT_EQ(hand_over_socket_path("/run/user/1000", fallback, id, 1000),
            std::filesystem::path("/run/user/1000/com.velmora.desktop-sim"));

  // A runtime folder so long that the readable name would not fit: a short name there.
  const std::string longish = "/" + std::string(85, 'r');
  auto p = hand_over_socket_path(longish, fallback, id, 1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), longish);
  EXPECT_LE(p->native().size(), kMaxSocketPath);
  // The same for every start of the same user; another user's differs.
  EXPECT_EQ(hand_over_socket_path(longish, fallback, id, 1000), p);
  EXPECT_NE(hand_over_socket_path(longish, fallback, id, 1001), p);

  // Too long even for that: the fallback folder.
  const std::string huge = "/" + std::string(200, 'r');
  auto q = hand_over_socket_path(huge, fallback, id, 1000);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->parent_path(), fallback);
  EXPECT_EQ(q->filename(), p->filename());
  EXPECT_FALSE(hand_over_socket_path(huge, huge, id, 1000));
}

}  // namespace
}  // namespace palvorn
