/*
 * Turns the key text a page sends into the number that the hook thread compares with live input.
 * Requests enter through ptt_requested_binding, which screens the text and passes it to
 * ptt_binding_for_code. That tries the patterned names first (letters, digits, keypad digits, side
 * buttons, function keys) and searches the named table last. The tables are constant and nothing
 * else is shared, so no lock is needed.
 */
#include "ptt/binding.hpp"

#include <array>
#include <utility>

namespace palvorn {
namespace {

// Set 1 scan codes of the letters A to Z.
constexpr std::array<std::uint8_t, 26> kLetters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
// Keypad digits 0 to 9.
constexpr std::array<std::uint8_t, 10> kNumpadDigits = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

// These words must agree with what scan_code_for_linux_key yields, or a key binds but never
// matches. Enter (0x01C) and NumpadEnter (0x11C) differ only in the extended bit, as do Pause
// (0x045) and NumLock (0x145).
constexpr std::pair<std::string_view, std::uint32_t> kNamedKeys[] = {
    {"Escape", 0x001},
    {"Minus", 0x00C},
    {"Equal", 0x00D},
    {"Backspace", 0x00E},
    {"Tab", 0x00F},
    {"BracketLeft", 0x01A},
    {"BracketRight", 0x01B},
    {"Enter", 0x01C},
    {"ControlLeft", 0x01D},
    {"Semicolon", 0x027},
    {"Quote", 0x028},
    {"Backquote", 0x029},
    {"ShiftLeft", 0x02A},
    {"Backslash", 0x02B},
    {"Comma", 0x033},
    {"Period", 0x034},
    {"Slash", 0x035},
    {"ShiftRight", 0x036},
    {"NumpadMultiply", 0x037},
    {"AltLeft", 0x038},
    {"Space", 0x039},
    {"CapsLock", 0x03A},
    {"Pause", 0x045},
    {"ScrollLock", 0x046},
    {"NumpadSubtract", 0x04A},
    {"NumpadAdd", 0x04E},
    {"NumpadDecimal", 0x053},
    {"IntlBackslash", 0x056},
    {"NumpadEnter", 0x11C},
    {"ControlRight", 0x11D},
    {"NumpadDivide", 0x135},
    {"PrintScreen", 0x137},
    {"AltRight", 0x138},
    {"NumLock", 0x145},
    {"Home", 0x147},
    {"ArrowUp", 0x148},
    {"PageUp", 0x149},
    {"ArrowLeft", 0x14B},
    {"ArrowRight", 0x14D},
    {"End", 0x14F},
    {"ArrowDown", 0x150},
    {"PageDown", 0x151},
    {"Insert", 0x152},
    {"Delete", 0x153},
    {"MetaLeft", 0x15B},
    {"MetaRight", 0x15C},
    {"ContextMenu", 0x15D},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "F" then 1 to 24, leading zeros allowed.
std::optional<std::uint32_t> function_key(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, a third digit means 100 or more; stopping here also keeps n from
  // overflowing.
  if (digits.size() > 2) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) n = n * 10 + unsigned(c - '0');
  if (n >= 1 && n <= 10) return 58 + n;
  if (n == 11) return 87;
  if (n == 12) return 88;
  // F13 gives 100 (0x64) and F23 gives 110 (0x6E); F24 falls outside this run.
  if (n >= 13 && n <= 23) return 87 + n;
  if (n == 24) return 118;
  return std::nullopt;
}

// The single character after `prefix`, when `code` is exactly that.
std::optional<char> one_after(std::string_view code, std::string_view prefix) {
  // The exact length sends "NumpadAdd" on to the named table.
  if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
  return code.back();
}

bool is_plain_ascii_alnum(std::string_view text) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> ptt_binding_for_code(std::string_view code) {
  if (auto c = one_after(code, "Key"); c && *c >= 'A' && *c <= 'Z') return kLetters[std::size_t(*c - 'A')];
  // The digit row runs 1 to 9, then 0: '1' gives 2, '9' gives 10 and '0' gives 11.
  if (auto c = one_after(code, "Digit"); c && is_digit(*c))
    return *c == '0' ? 11u : std::uint32_t(*c - '0' + 1);
  if (auto c = one_after(code, "Numpad"); c && is_digit(*c)) return kNumpadDigits[std::size_t(*c - '0')];
  // Gives 0x10001, the word ptt_mouse_hook builds from x_button 1.
  if (code == "Mouse3") return kPttMouseBit | 1;
  if (code == "Mouse4") return kPttMouseBit | 2;
  if (code.starts_with("F"))
    if (auto word = function_key(code.substr(1))) return word;
  for (const auto& [name, word] : kNamedKeys)
    if (name == code) return word;
  return std::nullopt;
}

// An error means a refused text, while a successful but empty optional means unbind, so callers
// must test both levels.
Result<std::optional<PttRequest>> ptt_requested_binding(const std::optional<std::string>& code) {
  if (!code || code->empty()) return std::optional<PttRequest>{};
  if (code->size() > kPttMaxCodeBytes || !is_plain_ascii_alnum(*code)) return Error{"unsupported_key"};
  auto word = ptt_binding_for_code(*code);
  if (!word) return Error{"unsupported_key"};
  // The text is kept as sent: "F01" and "F1" share a word, yet set_push_to_talk compares texts and
  // rebinds between them.
  return std::optional<PttRequest>{PttRequest{*code, *word}};
}

}  // namespace palvorn
