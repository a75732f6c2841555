#pragma once
// The mouse pointer as the server shows it (XFixes), and drawing it onto captured pictures:
// the server's own pictures never contain it. Internal to the X11 layer.

#include <cstdint>
#include <optional>
#include <vector>

namespace palvorn::x11 {

class Connection;

struct CursorImage {
  std::int32_t x = 0, y = 0;  // the hotspot's position on the root window
  std::uint16_t width = 0, height = 0;
  std::uint16_t xhot = 0, yhot = 0;
  std::uint32_t serial = 0;         // changes whenever the cursor's image does
  std::vector<std::uint32_t> argb;  // premultiplied, row by row
};

// None when XFixes is missing or the server does not answer.
std::optional<CursorImage> read_cursor(const Connection& conn);

// Blends the cursor onto packed B, G, R, A pixels, its hotspot at (hot_x, hot_y) of the picture
// (which may put part or all of it outside; that part is left out).
void draw_cursor(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                 const CursorImage& cursor, std::int64_t hot_x, std::int64_t hot_y);

// What a capture last drew, to tell when the pointer moved or changed (and the picture must be
// drawn again without the old one).
struct CursorMark {
  bool shown = false;
  std::int64_t x = 0, y = 0;
  std::uint32_t serial = 0;
  bool operator==(const CursorMark&) const = default;
};

}  // namespace palvorn::x11
