#pragma once
// The argument of a share start, read from the page's JSON value with the JSON reader's own
// messages, and the rule for which room servers a share may join.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace palvorn::share {

struct StartArgs {
  std::string source_id;
  std::string url;
  std::string token;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t fps = 0;
  bool motion = false;
  bool audio = false;
  std::uint64_t bitrate = 0;
};

// From an object (other members ignored) or an array of exactly nine values in field order.
// Errors are the reader's messages, e.g. "missing field `bitrate`", "invalid type: floating
// point `30.5`, expected u32", "invalid length 8, expected struct StartArgs with 9 elements".
Result<StartArgs> decode_start_args(const nlohmann::json& value);

// Whether a share may join the room server at `url`: the site's host, and "wss" (or "ws" while
// the site itself is plain "http").
bool room_url_allowed(std::string_view url, std::string_view app_url);

}  // namespace palvorn::share
