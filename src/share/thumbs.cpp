/*
 * Turns BGRA pixels into data URLs along two separate paths. A preview gets its size from
 * thumbnail_size, is scaled by libyuv in scale_bgra and leaves as JPEG. An icon is averaged to a
 * fixed square by resample_area, has its alpha settled by apply_icon_alpha_rule and leaves as PNG,
 * which keeps that alpha. The functions share no state, and a step that fails ends its path with
 * nullopt.
 */
#include "share/thumbs.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "image/codecs.hpp"

namespace palvorn::share {
namespace {

// round() already rounds halves away from zero; this adds the saturating i32 conversion.
std::int32_t saturate_i32(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for NaN and for
  // values out of range.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

constexpr int kJpegQuality = 72;

// Area-averaging resample, exact on flat colour. Icons go through this rather than libyuv's
// box filter, whose fixed-point sums turn an opaque 255 into 253 at some ratios. Colour is
// weighted by alpha (a premultiplied average), so transparent pixels, whatever colour they
// hold, add no colour of their own: a transparent black border leaves no dark fringe. A source
// without any alpha (a legacy icon, whose alpha the rule supplies afterwards) is averaged plainly.
BgraImage resample_area(const BgraView& src, std::uint32_t tw, std::uint32_t th) {
  bool has_alpha = false;
  // The break leaves only the inner loop; the outer condition ends the scan. One pixel with alpha
  // is enough to weight the whole image.
  for (std::uint32_t y = 0; y < src.height && !has_alpha; ++y) {
    const std::uint8_t* row = src.data + static_cast<std::size_t>(y) * src.stride;
    for (std::uint32_t x = 0; x < src.width; ++x)
      if (row[x * 4 + 3] != 0) {
        has_alpha = true;
        break;
      }
  }
  BgraImage out{tw, th, std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4)};
  const double sx = static_cast<double>(src.width) / tw, sy = static_cast<double>(src.height) / th;
  for (std::uint32_t dy = 0; dy < th; ++dy) {
    const double y0 = dy * sy, y1 = (dy + 1) * sy;
    for (std::uint32_t dx = 0; dx < tw; ++dx) {
      const double x0 = dx * sx, x1 = (dx + 1) * sx;
      double colour[3] = {0, 0, 0}, alpha = 0, colour_weight = 0, total = 0;
      // Each target pixel covers a span of source rows and columns, and those cut by its edge
      // count in part. From 48 to 32 the step is 1.5, so target row 1 spans 1.5 to 3: source row 1
      // weighs 0.5 and row 2 weighs 1. The bound on src.height holds even if y1 rounds up past the
      // last row.
      for (auto y = static_cast<std::uint32_t>(y0); y < src.height && y < y1; ++y) {
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (auto x = static_cast<std::uint32_t>(x0); x < src.width && x < x1; ++x) {
          const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          const std::uint8_t* p = src.data + static_cast<std::size_t>(y) * src.stride + x * 4;
          // With equal areas of opaque red and transparent black, red stays 255 because the black
          // weighs nothing, while alpha averages to 127.5 and rounds to 128.
          const double cw = has_alpha ? w * p[3] : w;
          for (int c = 0; c < 3; ++c) colour[c] += cw * p[c];
          colour_weight += cw;
          alpha += w * p[3];
          total += w;
        }
      }
      auto to_byte = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
      };
      std::uint8_t* d = &out.pixels[(static_cast<std::size_t>(dy) * tw + dx) * 4];
      // The weight is zero where all covered pixels are transparent in an image that has alpha;
      // the colour is then 0 instead of 0/0.
      for (int c = 0; c < 3; ++c) d[c] = colour_weight > 0 ? to_byte(colour[c] / colour_weight) : 0;
      d[3] = total > 0 ? to_byte(alpha / total) : 0;
    }
  }
  return out;
}

}  // namespace

std::pair<std::int32_t, std::int32_t> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  // 1920x1080 under a limit of 320 gives a factor of 1/6 and 320x180. The height has no limit of
  // its own: 1080x1920 gives 320x569. A zero width counts as 1 to avoid dividing by zero.
  double s = static_cast<double>(limit) / static_cast<double>(std::max<std::uint32_t>(w, 1));
  if (s > 1.0) s = 1.0;
  std::int32_t tw = saturate_i32(std::round(static_cast<double>(w) * s));
  std::int32_t th = saturate_i32(std::round(static_cast<double>(h) * s));
  // 5000x1 under 320 rounds to a height of 0, which scale_bgra would refuse.
  return {std::max(tw, 1), std::max(th, 1)};
}

std::optional<BgraImage> scale_bgra(const BgraView& src, std::uint32_t tw, std::uint32_t th) {
  // Four bytes a pixel must still fit an int, because libyuv takes strides and sides as int.
  constexpr std::uint32_t kMax = std::numeric_limits<int>::max() / 4;
  if (!src.data || src.width == 0 || src.height == 0 || tw == 0 || th == 0) return std::nullopt;
  if (src.width > kMax || src.height > kMax || tw > kMax || th > kMax || src.stride > kMax * 4)
    return std::nullopt;
  // Caps the output at 2 GiB. The product is taken in 64 bits, since two sides that passed the
  // test above can overflow 32.
  if (static_cast<std::uint64_t>(tw) * th > (std::uint64_t{1} << 31) / 4) return std::nullopt;
  BgraImage out{tw, th, std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4)};
  int rc = libyuv::ARGBScale(src.data, static_cast<int>(src.stride), static_cast<int>(src.width),
                             static_cast<int>(src.height), out.pixels.data(), static_cast<int>(tw * 4),
                             static_cast<int>(tw), static_cast<int>(th), libyuv::kFilterBox);
  if (rc != 0) return std::nullopt;
  return out;
}

std::optional<std::string> encode_jpeg_data_url(const BgraView& img) {
  auto jpeg = encode_jpeg(img, kJpegQuality);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

std::optional<std::string> thumbnail_data_url(const BgraView& grabbed, std::uint32_t w, std::uint32_t h,
                                              std::uint32_t limit) {
  // w and h set only the target's size and shape; the scaler uses the dimensions of `grabbed`,
  // which is stretched if its proportions differ.
  auto [tw, th] = thumbnail_size(w, h, limit);
  auto scaled = scale_bgra(grabbed, static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th));
  if (!scaled) return std::nullopt;
  return encode_jpeg_data_url(view_of(*scaled));
}

void apply_icon_alpha_rule(BgraImage& icon) {
  auto& p = icon.pixels;
  for (std::size_t i = 3; i < p.size(); i += 4)
    if (p[i] != 0) return;
  // Bytes 0, 0, 255, 0 (red without alpha) become 0, 0, 255, 255.
  for (std::size_t i = 0; i + 3 < p.size(); i += 4)
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 0) p[i + 3] = 255;
}

std::optional<std::string> encode_icon_data_url(const BgraView& src) {
  // A stride shorter than a row of pixels would make the averaging read past the last row.
  if (!src.data || src.width == 0 || src.height == 0 || src.stride < src.width * 4) return std::nullopt;
  BgraImage icon = resample_area(src, kIconSide, kIconSide);
  // Applied after the averaging: a source without alpha arrives with alpha 0 throughout, so its
  // pixels end up either fully opaque or fully clear, edges included.
  apply_icon_alpha_rule(icon);
  auto png = encode_png(icon);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

}  // namespace palvorn::share
