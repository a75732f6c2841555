/*
 * Fetches the pointer's image from the server in one blocking round trip and, separately, blends
 * such an image into a picture in memory, at a position the caller gives in that picture's own
 * coordinates rather than the image's root x and y.
 */
#include "platform/x11/x11_cursor.hpp"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/x11/x11_connection.hpp"

namespace palvorn::x11 {

std::optional<CursorImage> read_cursor(const Connection& conn) {
  if (!conn.ext().xfixes) return std::nullopt;
  auto* c = conn.get();
  std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> r(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr), &std::free);
  if (!r) return std::nullopt;
  CursorImage img;
  img.x = r->x;
  img.y = r->y;
  img.width = r->width;
  img.height = r->height;
  img.xhot = r->xhot;
  img.yhot = r->yhot;
  img.serial = r->cursor_serial;
  const auto n = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r.get()));
  // The copy below trusts width * height, so a reply holding fewer pixels is refused before it
  // could be read past its end.
  if (n < static_cast<std::size_t>(img.width) * img.height) return std::nullopt;
  const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  img.argb.assign(px, px + static_cast<std::size_t>(img.width) * img.height);
  return img;
}

void draw_cursor(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                 const CursorImage& cursor, std::int64_t hot_x, std::int64_t hot_y) {
  // Signed 64-bit, since the corner may be negative: hot_x 2 with xhot 5 gives left -3, so drawing
  // starts at x 0 from source column 3. A cursor wholly outside leaves an empty range.
  const std::int64_t left = hot_x - cursor.xhot, top = hot_y - cursor.yhot;
  const std::int64_t x0 = std::max<std::int64_t>(left, 0), y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + cursor.width, width);
  const std::int64_t y1 = std::min<std::int64_t>(top + cursor.height, height);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
    const std::uint32_t* src = cursor.argb.data() + static_cast<std::size_t>(y - top) * cursor.width;
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t s = src[x - left];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + x * 4;
      // Premultiplied "over": the cursor's colour plus what shows through it.
      for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t sc = (s >> (8 * ch)) & 0xFF;
        // With alpha 128, colour 64 over 200 gives 64 + 100 = 164; adding 127 rounds to nearest.
        // The cap stops a colour larger than its alpha from wrapping.
        const std::uint32_t v = sc + (d[ch] * (255 - a) + 127) / 255;
        d[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
      // Cannot exceed 255, and an opaque pixel stays opaque.
      d[3] = static_cast<std::uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace palvorn::x11
