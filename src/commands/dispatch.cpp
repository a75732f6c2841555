/*
 * Turns a page call's JSON arguments into typed values and carries the outcome back to the page's
 * promise. The keyed take functions find their key in the argument object, check the JSON type
 * where one is expected and the range for integers, then give the value or an error text naming
 * command and key. Nothing is converted between types: the text "1" is no integer and the number 1
 * no boolean. The functions share no state; answer() is the last step, where a value fulfils the
 * promise and an error rejects it.
 */
#include "commands/dispatch.hpp"

#include <limits>

#include "util/json_number.hpp"

namespace palvorn {
namespace {

using nlohmann::json;

// Long strings are cut in error texts: the page only needs to see what kind of value it sent.
constexpr std::size_t kQuotedValueLimit = 40;

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_json_number(value.get<double>()) + "`";
    case json::value_t::string: {
      std::string text = value.get<std::string>();
      // The limit counts bytes, so the cut can split a UTF-8 character; the replace handler then
      // writes U+FFFD where a strict dump would throw. The ellipsis goes outside the closing
      // quote, which keeps it apart from the value itself.
      bool cut = text.size() > kQuotedValueLimit;
      if (cut) text.resize(kQuotedValueLimit);
      return "string " + json(text).dump(-1, ' ', false, json::error_handler_t::replace) + (cut ? "…" : "");
    }
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

// The value under `key`, or null when the call has no argument object or no such key.
const json* find_arg(const InvokeCall& call, std::string_view key) {
  // The pointer leads into call.args, so it is good only while the call lives and its arguments
  // stay unchanged. A key that holds null still gives a pointer, to a JSON null.
  if (!call.args || !call.args->is_object()) return nullptr;
  auto it = call.args->find(key);
  return it == call.args->end() ? nullptr : &*it;
}

Error missing(const InvokeCall& call, std::string_view key) {
  return Error{invalid_args_text(call.command, key,
                                 "command " + call.command + " missing required key " + std::string(key))};
}

Error mismatch(const InvokeCall& call, std::string_view key, std::string reason) {
  return Error{invalid_args_text(call.command, key, reason)};
}

// There are two branches because the JSON parser stores non-negative integers as unsigned and
// negative ones as signed. For i32, 2147483648 exceeds the maximum 2147483647 and fails as an
// invalid value, while 1.5 matches neither branch and fails as an invalid type.
template <class Int>
Result<Int> take_integer(const InvokeCall& call, std::string_view key, std::string_view expected) {
  const json* value = find_arg(call, key);
  if (!value) return missing(call, key);
  // Only integer tokens count: 1.0 and 1e0 are floats to the JSON reader and are refused.
  if (value->is_number_unsigned()) {
    std::uint64_t v = value->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
    return mismatch(call, key, invalid_value(*value, expected));
  }
  // is_number_integer() is also true for unsigned values, so this test must come second; placed
  // first, it would read 18446744073709551615 as -1 and accept it for i32.
  if (value->is_number_integer()) {
    std::int64_t v = value->get<std::int64_t>();
    // The v < 0 test keeps negative values away from the unsigned cast, which would turn -5 into a
    // huge number and refuse it for i32. For u32 the minimum is 0, so -5 already fails the first
    // comparison.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
        (v < 0 ||
         static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
      return static_cast<Int>(v);
    }
    return mismatch(call, key, invalid_value(*value, expected));
  }
  return mismatch(call, key, invalid_type(*value, expected));
}

}  // namespace

void answer(const InvokeCall& call, const Answer& answer) {
  // A call without a resolver has nobody to tell, so its outcome is dropped.
  if (!call.resolver) return;
  if (answer) {
    call.resolver->fulfil(answer.value());
  } else {
    call.resolver->reject(json(answer.error()));
  }
}

// An exception_ptr can only be read by rethrowing it. A null pointer, or a thrown object not
// derived from std::exception, ends at the fixed text.
std::string failure_text(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "the command failed";
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string missing_state_text(std::string_view command, std::string_view state_name) {
  return "state `" + std::string(state_name) + "` for command `" + std::string(command) +
         "` is not available";
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

Result<bool> take_bool(const InvokeCall& call, std::string_view key) {
  const json* value = find_arg(call, key);
  if (!value) return missing(call, key);
  if (!value->is_boolean()) return mismatch(call, key, invalid_type(*value, "a boolean"));
  return value->get<bool>();
}

Result<std::int32_t> take_i32(const InvokeCall& call, std::string_view key) {
  return take_integer<std::int32_t>(call, key, "i32");
}

Result<std::uint32_t> take_u32(const InvokeCall& call, std::string_view key) {
  return take_integer<std::uint32_t>(call, key, "u32");
}

Result<std::string> take_text(const InvokeCall& call, std::string_view key) {
  const json* value = find_arg(call, key);
  if (!value) return missing(call, key);
  if (!value->is_string()) return mismatch(call, key, invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> take_optional_text(const InvokeCall& call, std::string_view key) {
  // A raw payload has no keys at all, so even an optional item fails on it.
  if (!call.args) return missing(call, key);
  const json* value = find_arg(call, key);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return mismatch(call, key, invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// A key holding null succeeds with JSON null; only an absent key fails. The value is copied, so it
// does not depend on the call's lifetime.
Result<json> take_structured(const InvokeCall& call, std::string_view key) {
  const json* value = find_arg(call, key);
  if (!value) return missing(call, key);
  return *value;
}

Result<std::shared_ptr<Window>> take_calling_window(const InvokeCall& call) {
  if (!call.window) return Error{"command " + call.command + " was not called from a window"};
  return call.window;
}

}  // namespace palvorn
