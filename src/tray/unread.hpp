#pragma once
// The unread indications: the red badge on the tray icon, the tray tooltip and the overlay
// with the count on the window's launcher entry.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "core/app.hpp"
#include "image/rgba_image.hpp"
#include "util/result.hpp"

namespace palvorn {

// What the unread indications remember: the count last applied, which starts at 0 and is
// never reset. A state object start-up registers.
struct UnreadState {
  std::atomic<std::uint32_t> last_unread_count{0};
};

// An n x n anti-aliased disc between `inner` and `outer` on both axes: a red core in a dark
// rim, transparent outside. Computed in 32-bit floats so every build gives the same bytes.
RgbaImage unread_badge(std::uint32_t n, float inner, float outer);

// The embedded tray icon, with the badge composed into its bottom-right corner when `unread`.
Result<RgbaImage> tray_icon_image(bool unread);

// The badge of `base`'s size composed over it (what tray_icon_image does for unread).
RgbaImage with_unread_badge(RgbaImage base);

// 32 x 32: the full-size badge with the count in white block digits ("9+" from 10 on).
// `count` is 1 to 9999.
RgbaImage unread_overlay_icon(std::uint32_t count);

// "Palvorn" for 0, else "Palvorn - N unread".
std::string unread_tooltip(std::uint32_t count);

// The set_unread command: applies min(count, 9999) to the tray icon, its tooltip and the
// window's overlay unless it is the count already applied (the app's UnreadState; without one
// every count is applied). Failures are ignored; the answer is
// always the JSON text "null" (the dispatcher's Answer).
Result<std::string> set_unread(AppHandle app, std::uint32_t count);

// The embedded tray icon file.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace palvorn
