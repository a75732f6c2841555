/*
 * Checks how the JSON arguments that start a share are decoded, and which room addresses a site
 * may use. The helpers derive each input from one valid object or one valid nine-element array, so
 * a case differs from good input only where it says so. Rejections are compared with the exact
 * message text, and which message wins when several faults are present is part of what is checked.
 */
#include "share/start_args.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using palvorn::share::decode_start_args;
using palvorn::share::room_url_allowed;

namespace {

// The valid base object with all nine fields. Each call parses a new copy, so one case cannot
// alter another.
json good() {
  return json::parse(R"({"sourceId":"screen:0","url":"wss://h/rtc","token":"t","maxWidth":1920,
                         "maxHeight":1080,"fps":30,"motion":false,"audio":true,"bitrate":4000000})");
}

// Replaces the member when the key exists and adds it otherwise, so the same helper makes wrong
// values and unknown members.
json with(const char* key, json value) {
  json v = good();
  v[key] = std::move(value);
  return v;
}

// Erasing a key that is not there does nothing, so a misspelt name here would leave the input
// valid.
json without(std::initializer_list<const char*> keys) {
  json v = good();
  for (auto k : keys) v.erase(k);
  return v;
}

// Starts from nine valid elements in field order: source id, url, token, width, height, fps,
// motion, audio, bitrate. It then cuts from the end or pads with 1 until there are n, so
// array_of(8) lacks only the bitrate and array_of(10) has one element too many.
json array_of(std::size_t n) {
  json a = json::array({"window:5", "ws://h", "tok", 640, 360, 15, true, false, 300000});
  while (a.size() > n) a.erase(a.size() - 1);
  while (a.size() < n) a.push_back(1);
  return a;
}

}  // namespace

TEST(StartArgs, DecodesObjectsAndNineElementArrays) {
  // An unknown member is skipped, not refused.
  auto args = decode_start_args(with("extra", "ignored"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args.value().source_id, "screen:0");
  EXPECT_EQ(args.value().max_height, 1080u);
  EXPECT_TRUE(args.value().audio);
  EXPECT_EQ(args.value().bitrate, 4000000u);

  auto arr = decode_start_args(array_of(9));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr.value().source_id, "window:5");
  EXPECT_EQ(arr.value().fps, 15u);
  EXPECT_TRUE(arr.value().motion);
  EXPECT_EQ(arr.value().bitrate, 300000u);

  // The limits of each kind are accepted.
  auto edges = decode_start_args(with("maxWidth", 4294967295u));
  // 4294967295 is the largest 32-bit value; the bitrate is 64 bits wide and takes
  // 18446744073709551615 below.
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges.value().max_width, 4294967295u);
  EXPECT_TRUE(decode_start_args(with("bitrate", 18446744073709551615u)));
}

TEST(StartArgs, RejectsWithTheReadersMessages) {
  struct Case {
    json value;
    const char* message;
  };
  // A number of the right kind but out of range is an "invalid value", as -1 or 4294967296 for
  // u32. Another JSON type is an "invalid type", and that includes 30.0: a whole number written as
  // floating point is not converted. With two fields missing, only one is named. Quotes,
  // backslashes and newlines in a quoted string are escaped in the message.
  const Case cases[] = {
      {without({"bitrate"}), "missing field `bitrate`"},
      {without({"url", "sourceId"}), "missing field `sourceId`"},
      {with("fps", 30.5), "invalid type: floating point `30.5`, expected u32"},
      {with("fps", 30.0), "invalid type: floating point `30.0`, expected u32"},
      {with("maxWidth", -1), "invalid value: integer `-1`, expected u32"},
      {with("maxWidth", 4294967296u), "invalid value: integer `4294967296`, expected u32"},
      {with("bitrate", -5), "invalid value: integer `-5`, expected u64"},
      {with("sourceId", 5), "invalid type: integer `5`, expected a string"},
      {with("token", nullptr), "invalid type: null, expected a string"},
      {with("motion", 1), "invalid type: integer `1`, expected a boolean"},
      {with("audio", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with("fps", "x"), "invalid type: string \"x\", expected u32"},
      {with("url", json::array()), "invalid type: sequence, expected a string"},
      {with("url", json::object()), "invalid type: map, expected a string"},
      {with("token", true), "invalid type: boolean `true`, expected a string"},
      {with("fps", "a\"b\\c\n"), "invalid type: string \"a\\\"b\\\\c\\n\", expected u32"},
      {json("x"), "invalid type: string \"x\", expected struct StartArgs"},
      {json(nullptr), "invalid type: null, expected struct StartArgs"},
      {json(7), "invalid type: integer `7`, expected struct StartArgs"},
      {array_of(8), "invalid length 8, expected struct StartArgs with 9 elements"},
      {array_of(0), "invalid length 0, expected struct StartArgs with 9 elements"},
      {array_of(10), "invalid length 10, expected fewer elements in array"},
      // Elements are read in order: a wrong element shows before a length fault.
      {json::array({1}), "invalid type: integer `1`, expected a string"},
      // Object members are read in the reader's (sorted) order: "audio" before "fps".
      {[] {
         json v = with("fps", "x");
         v["audio"] = 3;
         return v;
       }(),
       "invalid type: integer `3`, expected a boolean"},
      // A wrong type shows before a missing field.
      {[] {
         json v = without({"sourceId"});
         v["fps"] = -2;
         return v;
       }(),
       "invalid value: integer `-2`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = decode_start_args(c.value);
    // Stops the test before error() is asked of a result that succeeded.
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.message) << c.value.dump();
  }
}

TEST(StartArgs, RoomUrlMustBeOnTheSitesHostWithASecureSchemeUnlessTheSiteIsPlain) {
  struct Case {
    const char* url;
    const char* site;
    bool allowed;
  };
  const Case cases[] = {
      {"wss://palvorn.example/rtc", "https://palvorn.example/", true},
      {"wss://palvorn.example:7443/other/path?x=1", "https://palvorn.example/", true},
      {"ws://palvorn.example/rtc", "https://palvorn.example/", false},
      {"ws://palvorn.example/rtc", "http://palvorn.example:8080/", true},
      {"wss://evil.example/rtc", "https://palvorn.example/", false},
      {"wss://www.palvorn.example/rtc", "https://palvorn.example/", false},
      {"https://palvorn.example/rtc", "https://palvorn.example/", false},
      {"not a url", "https://palvorn.example/", false},
      {"wss://127.0.0.1:27941", "http://127.0.0.1:27940/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(room_url_allowed(c.url, c.site), c.allowed) << c.url << " on " << c.site;
}
