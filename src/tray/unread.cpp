#include "tray/unread.hpp"

#include "image/codecs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "core/tray.hpp"

namespace palvorn {


namespace {

constexpr std::uint32_t kMaxUnread = 9999;

// std::round rounds halves away from zero, which is the rule here; then clamp to a byte.
std::uint8_t to_byte(float v) {
  float r = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// 3 x 5 block digits, one row per entry, the high bit the left column; index 10 is "+".
constexpr std::array<std::array<std::uint8_t, 5>, 11> kGlyphs = {{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
    {0, 2, 7, 2, 0},
}};
constexpr std::size_t kPlusGlyph = 10;

}  // namespace

RgbaImage unread_badge(std::uint32_t n, float inner, float outer) {
  RgbaImage img{n, n, std::vector<std::uint8_t>(static_cast<std::size_t>(n) * n * 4, 0)};
  const float d = (outer - inner) * 0.5f;
  const float c = (inner + outer) * 0.5f;
  const float e = d - std::max(0.22f * d, 1.0f);
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - c;
      const float dy = static_cast<float>(y) + 0.5f - c;
      const float h = std::sqrt(dx * dx + dy * dy);
      const float l = std::min(1.0f, std::max(0.0f, d - h + 0.5f));
      if (l <= 0.0f) continue;
      const float t = std::min(1.0f, std::max(0.0f, e - h + 0.5f));
      std::uint8_t* p = img.at(x, y);
      p[0] = to_byte(16.0f + 208.0f * t);
      p[1] = to_byte(19.0f + 49.0f * t);
      p[2] = to_byte(21.0f + 41.0f * t);
      p[3] = to_byte(255.0f * l);
    }
  }
  return img;
}

RgbaImage with_unread_badge(RgbaImage icon) {
  const float m = static_cast<float>(std::min(icon.width, icon.height));
  const RgbaImage badge = unread_badge(icon.width, 0.62f * m, m);
  // Pixel i of the icon meets pixel i of the badge, in row order; the badge is only as tall
  // as the icon is wide, so a taller icon keeps its lower rows.
  const std::size_t count = std::min(icon.pixels.size(), badge.pixels.size()) / 4;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* ip = icon.pixels.data() + i * 4;
    const std::uint8_t* bp = badge.pixels.data() + i * 4;
    const float a = static_cast<float>(bp[3]);
    const float alpha = a / 255.0f;
    for (int ch = 0; ch < 3; ++ch) {
      ip[ch] = to_byte(static_cast<float>(ip[ch]) * (1.0f - alpha) + static_cast<float>(bp[ch]) * alpha);
    }
    ip[3] = to_byte(std::min((1.0f - alpha) * static_cast<float>(ip[3]) + a, 255.0f));
  }
  return icon;
}

Result<RgbaImage> tray_icon_image(bool unread) {
  auto decoded = decode_png_rgba(tray_icon_png());
  if (!decoded) return decoded;
  if (!unread) return decoded;
  return with_unread_badge(std::move(decoded).value());
}

RgbaImage unread_overlay_icon(std::uint32_t count) {
  RgbaImage img = unread_badge(32, 0.0f, 32.0f);
  std::array<std::size_t, 2> glyphs{};
  std::size_t g = 0;
  if (count < 10) {
    glyphs[g++] = count;
  } else {
    glyphs[g++] = 9;
    glyphs[g++] = kPlusGlyph;
  }
  const std::uint32_t x0 = (35 - 12 * static_cast<std::uint32_t>(g)) >> 1;
  const std::uint32_t y0 = 8;
  for (std::size_t i = 0; i < g; ++i) {
    const std::uint32_t gx = x0 + 12 * static_cast<std::uint32_t>(i);
    const auto& rows = kGlyphs[glyphs[i]];
    for (std::uint32_t r = 0; r < 5; ++r) {
      for (std::uint32_t k = 0; k < 3; ++k) {
        if (!((rows[r] >> (2 - k)) & 1)) continue;
        for (std::uint32_t py = y0 + 3 * r; py < y0 + 3 * r + 3; ++py) {
          for (std::uint32_t px = gx + 3 * k; px < gx + 3 * k + 3; ++px) {
            std::uint8_t* p = img.at(px, py);
            p[0] = p[1] = p[2] = p[3] = 255;
          }
        }
      }
    }
  }
  return img;
}

std::string unread_tooltip(std::uint32_t count) {
  if (count == 0) return "Palvorn";
  return "Palvorn - " + std::to_string(count) + " unread";
}

Result<std::string> set_unread(AppHandle app, std::uint32_t count) {
  const std::uint32_t n = std::min(count, kMaxUnread);
  auto state = app->states().lookup<UnreadState>();
  if (state && state->last_unread_count.exchange(n) == n) return std::string("null");

  if (auto tray = app->tray("main")) {
    if (auto image = tray_icon_image(n > 0)) (void)tray->set_image(image.value());
    (void)tray->set_tooltip(unread_tooltip(n));
  }
  if (auto window = app->find_window("main")) {
    if (n == 0) {
      (void)window->set_overlay_icon(0, nullptr);
    } else {
      const RgbaImage overlay = unread_overlay_icon(n);
      (void)window->set_overlay_icon(n, &overlay);
    }
  }
  return std::string("null");
}

}  // namespace palvorn
