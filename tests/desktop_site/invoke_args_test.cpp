// The argument text of a page's call: bounded in size and nesting before anything walks it.
#include <gtest/gtest.h>

#include <string>

#include "shell/invoke_bridge.hpp"

namespace palvorn::shell {
namespace {

// The innermost pair is an empty array, so depth 2 gives [[]] and the text is twice `depth` bytes
// long.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A level costs six bytes and the inner value one more. So 200000 levels make 1200001 bytes, over
// the size limit, while 150000 make 900001 and can fail by depth alone.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(InvokeArgs, DepthAndSizeLimits) {
  const std::string too_deep =
      "invalid args `args` for command `window_control`: nested deeper than 128 levels";
  const std::string too_large = "invalid args `args` for command `window_control`: larger than 1048576 bytes";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Texts that break both limits pin the order of the checks: a million array levels are 2000000
  // bytes and must be reported as too large, not as too deep. In the last two rows the quotes
  // count as well, so kMaxArgsBytes - 2 letters land exactly on the limit.
  const Case cases[] = {
      {"plain object", R"({"action":"state"})", ""},
      {"128 levels", nested_arrays(128), ""},
      {"129 levels", nested_arrays(129), too_deep},
      {"500k-deep arrays within the size limit", nested_arrays(500000), too_deep},
      {"200k-deep objects", nested_objects(200000), too_large},
      {"150k-deep objects within the size limit", nested_objects(150000), too_deep},
      {"deep objects within the size limit", nested_objects(1000), too_deep},
      {"deep inside a member", R"({"action":"state","x":)" + nested_arrays(200) + "}", too_deep},
      {"a million levels", nested_arrays(1000000), too_large},
      {"one byte over", "\"" + std::string(kMaxArgsBytes - 1, 'x') + "\"", too_large},
      {"exactly the limit", "\"" + std::string(kMaxArgsBytes - 2, 'x') + "\"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_call_args("window_control", c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error();
      ASSERT_TRUE(parsed.value().has_value()) << c.what;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
  }
}

TEST(InvokeArgs, ValuesComeThroughWhole) {
  auto parsed = parse_call_args("app_zoom", R"({"step":1,"deep":[[[{"k":"v"}]]]})");
  ASSERT_TRUE(parsed.ok());
  // The dump lists the keys in sorted order, so "deep" comes before "step" although the text had
  // them the other way round.
  EXPECT_EQ(parsed.value()->dump(), R"({"deep":[[[{"k":"v"}]]],"step":1})");
  // Text that is no JSON carries no argument object; the command then says what it misses.
  auto broken = parse_call_args("app_zoom", "{not json");
  // Broken JSON is no error at this stage: the result is ok but holds no value.
  ASSERT_TRUE(broken.ok());
  EXPECT_FALSE(broken.value().has_value());
}

}  // namespace
}  // namespace palvorn::shell
