/*
 * Turns a JSON value into a StartArgs, or into the text of the first problem met, and separately
 * decides whether a room URL fits the site. decode_start_args accepts an array or an object; both
 * shapes go through read_field, which picks a typed reader by the field's index in kFields. The
 * readers check kind and range and word their errors through describe. The first error ends the
 * decoding and the half-filled result is dropped. Decoding does not judge the URL it reads:
 * room_url_allowed is a separate call.
 */
#include "share/start_args.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "url/url.hpp"

namespace palvorn::share {
namespace {

using nlohmann::json;

// The reader's description of a value found where another kind was expected.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float: {
      // Plain decimal notation, shortest form that reads back, always with a decimal point.
      std::array<char, 400> buf{};
      // Fixed notation has no exponent, but even the longest finite double stays under 400
      // characters.
      auto [end, ec] =
          std::to_chars(buf.data(), buf.data() + buf.size(), v.get<double>(), std::chars_format::fixed);
      std::string text = ec == std::errc{} ? std::string(buf.data(), end) : std::to_string(v.get<double>());
      // A whole number such as 30.0 prints as "30" and becomes "30.0" here, so the message can't
      // be taken for an integer; 30.5 stays as it is.
      if (text.find('.') == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case json::value_t::string: {
      // Quoted with the escapes a debug print uses.
      std::string out = "string \"";
      // Read as unsigned char so that UTF-8 bytes from 0x80 up are not negative, which would pass
      // the control-character test below; they are copied unchanged.
      for (unsigned char c : v.get_ref<const std::string&>()) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\0':
            out += "\\0";
            break;
          default:
            if (c < 0x20 || c == 0x7f) {
              static constexpr char kHex[] = "0123456789abcdef";
              out += "\\u{";
              if (c >= 0x10) out += kHex[c >> 4];
              out += kHex[c & 15];
              out += '}';
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      return out + "\"";
    }
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// A number outside 0..max is an "invalid value", while another kind is an "invalid type". A float
// is refused even when whole, so 30.0 does not pass for 30.
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  // Tested first because is_number_integer() is also true for unsigned numbers, and those above
  // the int64 maximum would not survive the signed read below.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected)};
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would turn into the largest uint64 and pass when max
    // is UINT64_MAX.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected)};
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(v, expected);
}

// The order is a contract: it gives the positions in the array form, the case numbers in
// read_field and the order in which missing fields are reported.
constexpr std::array<std::string_view, 9> kFields = {"sourceId", "url",    "token", "maxWidth", "maxHeight",
                                                     "fps",      "motion", "audio", "bitrate"};

// Reads field `index` of the table into `args`.
Result<void> read_field(StartArgs& args, std::size_t index, const json& v) {
  constexpr std::uint64_t kU32 = 0xffffffffu;
  auto u32 = [&](std::uint32_t& out) -> Result<void> {
    auto n = read_unsigned(v, kU32, "u32");
    if (!n) return Error{n.error()};
    out = static_cast<std::uint32_t>(n.value());
    return {};
  };
  auto text = [&](std::string& out) -> Result<void> {
    auto s = read_text(v);
    if (!s) return Error{s.error()};
    out = std::move(s).value();
    return {};
  };
  auto flag = [&](bool& out) -> Result<void> {
    auto b = read_bool(v);
    if (!b) return Error{b.error()};
    out = b.value();
    return {};
  };
  switch (index) {
    case 0:
      return text(args.source_id);
    case 1:
      return text(args.url);
    case 2:
      return text(args.token);
    case 3:
      return u32(args.max_width);
    case 4:
      return u32(args.max_height);
    case 5:
      return u32(args.fps);
    case 6:
      return flag(args.motion);
    case 7:
      return flag(args.audio);
    // Index 8, bitrate, is the only one left, as both callers stay within kFields. A field added
    // to the table needs its own case, or its value would land in bitrate.
    default: {
      auto n = read_unsigned(v, UINT64_MAX, "u64");
      if (!n) return Error{n.error()};
      args.bitrate = n.value();
      return {};
    }
  }
}

}  // namespace

Result<StartArgs> decode_start_args(const json& value) {
  StartArgs args;
  if (value.is_array()) {
    // Elements in order; a short array fails at the first missing one, a long one after all nine.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // Must precede value[i], since indexing a const array past its end is undefined. Eight good
      // values fail here with i = 8, but a bad earlier element is reported first.
      if (i >= value.size())
        return Error{"invalid length " + std::to_string(i) + ", expected struct StartArgs with 9 elements"};
      if (auto r = read_field(args, i, value[i]); !r) return Error{r.error()};
    }
    if (value.size() > kFields.size())
      return Error{"invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"};
    return args;
  }
  if (!value.is_object()) return invalid_type(value, "struct StartArgs");
  // Members in the object's (sorted) order, as the reader visits them; then the first missing
  // field in declaration order.
  std::array<bool, kFields.size()> seen{};
  // With both "fps" and "audio" of the wrong kind, the error is about "audio", which sorts first.
  for (const auto& [key, v] : value.items()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key != kFields[i]) continue;
      if (auto r = read_field(args, i, v); !r) return Error{r.error()};
      seen[i] = true;
    }
  }
  // Runs after the present members were read, so a wrong type is reported ahead of a missing
  // field.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return Error{"missing field `" + std::string(kFields[i]) + "`"};
  }
  return args;
}

bool room_url_allowed(std::string_view url, std::string_view app_url) {
  auto room = Url::parse(url);
  auto site = Url::parse(app_url);
  if (!room || !site) return false;
  // Two URLs without a host would compare equal, so an empty host is refused first.
  if (room->host().empty() || room->host() != site->host()) return false;
  const std::string scheme = room->scheme();
  // An "https" site needs "wss"; an "http" site may use either.
  return scheme == "wss" || (scheme == "ws" && site->scheme() == "http");
}

}  // namespace palvorn::share
