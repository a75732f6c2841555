#include "ptt/linux_key_codes.hpp"

namespace palvorn {

std::optional<ScanCode> scan_code_for_linux_key(std::uint32_t key) {
  // The kernel numbered keys 1 (Esc) to 88 (F12) after the PC's own scan codes, so those map to
  // themselves. NumLock (69) is the exception: its PC code carries E0, and Pause took 0x45 plain.
  if (key == 69) return ScanCode{0x45, true};
  if ((key >= 1 && key <= 83) || (key >= 86 && key <= 88)) return ScanCode{std::uint8_t(key), false};
  // F13 to F23 (183 to 193) are 0x64 to 0x6E; F24 (194) is 0x76.
  if (key >= 183 && key <= 193) return ScanCode{std::uint8_t(0x64 + (key - 183)), false};
  if (key == 194) return ScanCode{0x76, false};
  switch (key) {
    case 96:
      return ScanCode{0x1C, true};  // keypad Enter
    case 97:
      return ScanCode{0x1D, true};  // right Ctrl
    case 98:
      return ScanCode{0x35, true};  // keypad /
    case 99:
      return ScanCode{0x37, true};  // Print Screen (SysRq)
    case 100:
      return ScanCode{0x38, true};  // right Alt
    case 102:
      return ScanCode{0x47, true};  // Home
    case 103:
      return ScanCode{0x48, true};  // Up
    case 104:
      return ScanCode{0x49, true};  // Page Up
    case 105:
      return ScanCode{0x4B, true};  // Left
    case 106:
      return ScanCode{0x4D, true};  // Right
    case 107:
      return ScanCode{0x4F, true};  // End
    case 108:
      return ScanCode{0x50, true};  // Down
    case 109:
      return ScanCode{0x51, true};  // Page Down
    case 110:
      return ScanCode{0x52, true};  // Insert
    case 111:
      return ScanCode{0x53, true};  // Delete
    case 119:
      return ScanCode{0x45, false};  // Pause
    case 125:
      return ScanCode{0x5B, true};  // left Meta
    case 126:
      return ScanCode{0x5C, true};  // right Meta
    case 127:
      return ScanCode{0x5D, true};  // Menu (Compose)
    default:
      return std::nullopt;
  }
}

}  // namespace palvorn
