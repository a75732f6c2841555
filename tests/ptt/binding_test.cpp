/*
 * Checks how a key's code text becomes the number a binding is matched by, and how a Linux key
 * code reaches that same number. A word holds the scan code in its low byte, 0x100 for an extended
 * key and a separate bit for mouse buttons. The list from accepted() is the reference: its texts
 * are looked up directly, and words rebuilt from Linux scan codes are compared with it. The
 * command argument tests cover the step before that, where a code is accepted, refused or read as
 * a request to unbind.
 */
#include "ptt/binding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ptt/linux_key_codes.hpp"

namespace palvorn {
namespace {

// Every accepted code with its binding word, written out from the key tables.
const std::vector<std::pair<std::string, std::uint32_t>>& accepted() {
  // Built once on first use and handed out by reference, so callers can keep references into it.
  // The decimal rows follow the same scheme as the hexadecimal ones: F11 is 87, which is 0x57.
  // ControlLeft (0x01D) and ControlRight (0x11D) share scan code 0x1D and differ only in the
  // extended bit.
  static const std::vector<std::pair<std::string, std::uint32_t>> rows = {
      {"KeyA", 30},
      {"KeyB", 48},
      {"KeyC", 46},
      {"KeyD", 32},
      {"KeyE", 18},
      {"KeyF", 33},
      {"KeyG", 34},
      {"KeyH", 35},
      {"KeyI", 23},
      {"KeyJ", 36},
      {"KeyK", 37},
      {"KeyL", 38},
      {"KeyM", 50},
      {"KeyN", 49},
      {"KeyO", 24},
      {"KeyP", 25},
      {"KeyQ", 16},
      {"KeyR", 19},
      {"KeyS", 31},
      {"KeyT", 20},
      {"KeyU", 22},
      {"KeyV", 47},
      {"KeyW", 17},
      {"KeyX", 45},
      {"KeyY", 21},
      {"KeyZ", 44},
      {"Digit1", 2},
      {"Digit2", 3},
      {"Digit3", 4},
      {"Digit4", 5},
      {"Digit5", 6},
      {"Digit6", 7},
      {"Digit7", 8},
      {"Digit8", 9},
      {"Digit9", 10},
      {"Digit0", 11},
      {"Numpad0", 82},
      {"Numpad1", 79},
      {"Numpad2", 80},
      {"Numpad3", 81},
      {"Numpad4", 75},
      {"Numpad5", 76},
      {"Numpad6", 77},
      {"Numpad7", 71},
      {"Numpad8", 72},
      {"Numpad9", 73},
      {"F1", 59},
      {"F2", 60},
      {"F3", 61},
      {"F4", 62},
      {"F5", 63},
      {"F6", 64},
      {"F7", 65},
      {"F8", 66},
      {"F9", 67},
      {"F10", 68},
      {"F11", 87},
      {"F12", 88},
      {"F13", 100},
      {"F14", 101},
      {"F15", 102},
      {"F16", 103},
      {"F17", 104},
      {"F18", 105},
      {"F19", 106},
      {"F20", 107},
      {"F21", 108},
      {"F22", 109},
      {"F23", 110},
      {"F24", 118},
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
      {"Mouse3", 0x10001},
      {"Mouse4", 0x10002},
  };
  return rows;
}

TEST(PttBinding, EveryTableRowHasItsWord) {
  for (const auto& [code, word] : accepted()) {
    auto found = ptt_binding_for_code(code);
    // Must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(found.has_value()) << code;
    EXPECT_EQ(*found, word) << code;
  }
}

// The digits after F are read as a number, so F013 gives 100, the word of F13.
TEST(PttBinding, FunctionKeysTakeLeadingZeros) {
  EXPECT_EQ(ptt_binding_for_code("F01"), 59u);
  EXPECT_EQ(ptt_binding_for_code("F013"), 100u);
  EXPECT_EQ(ptt_binding_for_code("F0024"), 118u);
}

// Matching is exact and case-sensitive, so a lower-case first letter or a trailing space makes a
// text unknown. Several entries sit just outside a valid range: F0 and F25 around F1 to F24, and
// Digit10 where a single digit is expected.
TEST(PttBinding, OtherTextsAreUnknown) {
  for (const char* code : {"F25",    "F0",     "F00",    "f1",      "F",        "F1a",     "F100",  "Keyv",
                           "KeyAB",  "Key",    "Digit",  "Digit10", "Numpad10", "NumpadA", "Shift", "Control",
                           "Mouse1", "Mouse2", "Mouse5", "keyV",    "escape",   "Key-A",   "KeyV ", ""}) {
    EXPECT_FALSE(ptt_binding_for_code(code).has_value()) << code;
  }
}

TEST(PttCommandArgument, AbsentNullOrEmptyUnbinds) {
  for (const std::optional<std::string>& code :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto request = ptt_requested_binding(code);
    // Success without a value means unbind, which keeps it distinct from an error.
    ASSERT_TRUE(request.ok());
    EXPECT_FALSE(request.value().has_value());
  }
}

TEST(PttCommandArgument, RejectsWhatTheTablesDoNotHold) {
  const std::string f1_at_limit = "F" + std::string(30, '0') + "1";  // 32 bytes
  ASSERT_EQ(f1_at_limit.size(), 32u);
  auto at_limit = ptt_requested_binding(f1_at_limit);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit.value()->word, 59u);
  // The text comes back as it was given, not shortened to F1.
  EXPECT_EQ(at_limit.value()->code, f1_at_limit);

  // The first text is F, 31 zeros and a 1. It would also spell F1, so its length of 33 bytes is
  // what gets it refused. The run of 33 letters is too long as well; the remaining texts are short
  // and fail on their content.
  for (const std::string& code :
       {std::string("F") + std::string(31, '0') + "1", std::string(33, 'A'), std::string("Key-A"),
        std::string("F25"), std::string("Keyv"), std::string("KeyAB"), std::string("Numpad10"),
        std::string("Key\xC3\x84"), std::string("Key A"), std::string("KeyV\n")}) {
    auto request = ptt_requested_binding(code);
    ASSERT_FALSE(request.ok()) << code;
    EXPECT_EQ(request.error(), "unsupported_key") << code;
  }
}

// Each keyboard binding is reachable from exactly one Linux key, so no bindable key is lost and
// no two physical keys trigger the same binding.
TEST(LinuxKeyCodes, EveryBindableKeyHasExactlyOneLinuxKey) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> keys_by_word;
  // Sweeping the whole range, rather than a chosen list, is what exposes a second key that maps to
  // an already used word.
  for (std::uint32_t key = 0; key < 768; ++key) {
    if (auto scan = scan_code_for_linux_key(key))
      keys_by_word[(scan->extended ? 0x100u : 0u) | scan->code].push_back(key);
  }
  for (const auto& [code, word] : accepted()) {
    // Words such as 0x10001 stand for mouse buttons, which the keyboard table does not produce.
    if (word & kPttMouseBit) continue;
    // Indexing creates an empty list for a word no key reached, so a lost key fails with size 0
    // and a doubled one with 2 or more.
    EXPECT_EQ(keys_by_word[word].size(), 1u) << code;
  }
}

// Enter and NumpadEnter both have scan code 0x1C: key 28 must give 0x01C and key 96 must give
// 0x11C. NumLock and Pause are easy to swap, since NumLock is the extended one (0x145) and Pause
// the plain one (0x045).
TEST(LinuxKeyCodes, KeysThatShareAScanCodeAreToldApartByTheExtendedFlag) {
  // Linux key code (linux/input-event-codes.h) → the code text it must trigger.
  const std::vector<std::pair<std::uint32_t, std::string>> rows = {
      {47, "KeyV"},         {28, "Enter"},          {96, "NumpadEnter"},   {29, "ControlLeft"},
      {97, "ControlRight"}, {42, "ShiftLeft"},      {54, "ShiftRight"},    {56, "AltLeft"},
      {100, "AltRight"},    {69, "NumLock"},        {119, "Pause"},        {53, "Slash"},
      {98, "NumpadDivide"}, {55, "NumpadMultiply"}, {99, "PrintScreen"},   {71, "Numpad7"},
      {102, "Home"},        {83, "NumpadDecimal"},  {111, "Delete"},       {125, "MetaLeft"},
      {126, "MetaRight"},   {127, "ContextMenu"},   {86, "IntlBackslash"}, {87, "F11"},
      {183, "F13"},         {193, "F23"},           {194, "F24"},
  };
  for (const auto& [key, code] : rows) {
    auto scan = scan_code_for_linux_key(key);
    ASSERT_TRUE(scan.has_value()) << key;
    // Key 97 has to yield code 0x1D with the flag set, so 0x100 | 0x1D = 0x11D, the word for
    // ControlRight.
    EXPECT_EQ((scan->extended ? 0x100u : 0u) | scan->code, ptt_binding_for_code(code).value()) << key;
  }
}

}  // namespace
}  // namespace palvorn
