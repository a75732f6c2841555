#pragma once
// Linux reports keys by their kernel key code (linux/input-event-codes.h); push-to-talk matches
// PC scan codes. This maps one to the other for every key a binding can name.

#include <cstdint>
#include <optional>

namespace palvorn {

struct ScanCode {
  std::uint8_t code = 0;  // scan code set 1, without the E0 prefix
  bool extended = false;  // the E0 prefix
};

// The set 1 scan code a PC keyboard sends for the key with this Linux key code; none for keys
// that no binding can name.
std::optional<ScanCode> scan_code_for_linux_key(std::uint32_t linux_key);

}  // namespace palvorn
