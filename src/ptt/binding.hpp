#pragma once
// Which input a push-to-talk code text names, as one binding word.
//   keyboard: bits 0-7 the set 1 scan code, bit 8 set for an extended (E0) key;
//   mouse:    bits 0-7 the side button (1 or 2), bit 16 set.
// 0 means nothing is bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace palvorn {

inline constexpr std::uint32_t kPttMouseBit = 0x10000;
inline constexpr std::uint32_t kPttExtendedBit = 0x100;
// ShiftRight: matched by its scan code whatever the extended flag says.
inline constexpr std::uint32_t kPttShiftRight = 0x036;
// Longest code text the page may send, in bytes.
inline constexpr std::size_t kPttMaxCodeBytes = 32;

// The binding word of a KeyboardEvent code text ("KeyV", "F13", "NumpadEnter") or of "Mouse3" /
// "Mouse4"; none for any other text. Case matters.
std::optional<std::uint32_t> ptt_binding_for_code(std::string_view code);

struct PttRequest {
  std::string code;
  std::uint32_t word = 0;
};

// The command's check of its `code` argument: absent or empty asks to unbind (none); a text
// the tables know gives the binding; anything else is the error "unsupported_key".
Result<std::optional<PttRequest>> ptt_requested_binding(const std::optional<std::string>& code);

}  // namespace palvorn
