/*
 * Produces RGBA window icons from two kinds of source: a colour and mask bitmap pair, or a list of
 * PNG files. The bitmap path checks the buffers, settles transparency and reorders the channels.
 * The PNG path turns the two metrics into a wanted size, decodes every file, picks the best
 * picture and resamples it by area averaging when its size differs. The multi-size list builds on
 * that single icon and relies on its success to know that each file decodes. No state is kept
 * between calls, and failure comes back as an empty optional or an empty list.
 */
#include "config/window_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/codecs.hpp"

namespace palvorn {
namespace {

constexpr std::uint32_t kFallbackIconSize = 32;

// No real icon comes near this; a larger size is a broken metric, and would not fit in memory.
constexpr std::uint32_t kLargestIconSize = 4096;

bool well_formed(const BgraImage& image) {
  // The product is taken in 64 bits, and the limit of SIZE_MAX / 4 keeps count * 4 from wrapping,
  // so a matching buffer size really covers every pixel the loops index.
  const std::uint64_t count = static_cast<std::uint64_t>(image.width) * image.height;
  return count > 0 && count <= SIZE_MAX / 4 && image.pixels.size() == count * 4;
}

struct Tap {
  std::uint32_t index;
  double weight;
};

// For each of `to` output pixels along one axis, the source pixels it covers when `from` pixels are
// stretched over `to`, each with the share of its area (the shares add up to 1).
std::vector<std::vector<Tap>> area_taps(std::uint32_t from, std::uint32_t to) {
  // Both sizes must be above 0. From 3 to 2 pixels the step is 1.5: output 0 spans 0 to 1.5 and
  // takes source 0 with weight 2/3 and source 1 with weight 1/3.
  std::vector<std::vector<Tap>> taps(to);
  const double step = static_cast<double>(from) / to;
  for (std::uint32_t o = 0; o < to; ++o) {
    const double lo = o * step, hi = (o + 1) * step;
    const auto first = static_cast<std::uint32_t>(lo);
    // The cap at from - 1 keeps a rounding error in `hi` from naming a pixel past the end of the
    // source.
    const auto last = std::min(from - 1, static_cast<std::uint32_t>(std::ceil(hi)) - 1);
    for (std::uint32_t s = first; s <= last; ++s) {
      const double cover = std::min<double>(s + 1, hi) - std::max<double>(s, lo);
      if (cover > 0) taps[o].push_back({s, cover / step});
    }
  }
  return taps;
}

// Area averaging, weighted by alpha so that transparent pixels lend no colour to their
// neighbours. An opaque picture stays exactly opaque.
RgbaImage scaled(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  // The axes are independent, so a pixel's weight is its row share times its column share; width
  // and height may scale by different factors.
  const auto columns = area_taps(source.width, width);
  const auto rows = area_taps(source.height, height);
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double colour[3] = {0, 0, 0}, alpha = 0;
      for (const Tap& row : rows[y]) {
        for (const Tap& column : columns[x]) {
          const std::uint8_t* p = source.at(column.index, row.index);
          // For a red opaque pixel averaged equally with a transparent one, alpha sums to 127.5
          // and red to 127.5 * 255. Dividing gives red 255 at alpha 128, not a darkened red.
          const double a = row.weight * column.weight * p[3];
          for (int c = 0; c < 3; ++c) colour[c] += a * p[c];
          alpha += a;
        }
      }
      std::uint8_t* q = out.at(x, y);
      for (int c = 0; c < 3; ++c) {
        q[c] =
            alpha > 0 ? static_cast<std::uint8_t>(std::clamp(std::lround(colour[c] / alpha), 0L, 255L)) : 0;
      }
      q[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
    }
  }
  return out;
}

// Exactly the wanted size, else the smallest image that covers it, else the largest there is.
const RgbaImage& best_for(const std::vector<RgbaImage>& images, std::uint32_t width, std::uint32_t height) {
  // `images` must not be empty, and the result refers into it, so it must outlive the use. With
  // sizes 32, 128 and 256, a wanted 48 picks 128 and a wanted 300 picks 256. On equal areas the
  // earlier image stays.
  const auto area = [](const RgbaImage& i) { return static_cast<std::uint64_t>(i.width) * i.height; };
  const RgbaImage* smallest_cover = nullptr;
  const RgbaImage* largest = &images.front();
  for (const RgbaImage& image : images) {
    if (image.width == width && image.height == height) return image;
    if (image.width >= width && image.height >= height &&
        (smallest_cover == nullptr || area(image) < area(*smallest_cover))) {
      smallest_cover = &image;
    }
    if (area(image) > area(*largest)) largest = &image;
  }
  return smallest_cover != nullptr ? *smallest_cover : *largest;
}

}  // namespace

std::uint32_t default_icon_dimension(int metric) {
  return metric > 0 ? static_cast<std::uint32_t>(metric) : kFallbackIconSize;
}

std::optional<RgbaImage> icon_bitmaps_to_rgba(const BgraImage* colour, const BgraImage* mask) {
  if (colour == nullptr || !well_formed(*colour)) return std::nullopt;

  RgbaImage out;
  out.width = colour->width;
  out.height = colour->height;
  out.pixels = colour->pixels;

  const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
  bool any_alpha = false;
  // One non-zero alpha byte is enough to keep the bitmap's own alpha and ignore the mask.
  for (std::size_t i = 0; i < count && !any_alpha; ++i) any_alpha = out.pixels[i * 4 + 3] != 0;

  // An icon without an alpha channel takes its transparency from the mask.
  if (!any_alpha) {
    if (mask == nullptr || !well_formed(*mask) || mask->width != colour->width ||
        mask->height != colour->height) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < count; ++i) out.pixels[i * 4 + 3] = mask->pixels[i * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 turns BGRA into RGBA; alpha stays in place.
  for (std::size_t i = 0; i < count; ++i) std::swap(out.pixels[i * 4], out.pixels[i * 4 + 2]);
  return out;
}

std::optional<RgbaImage> default_window_icon(std::span<const std::span<const std::uint8_t>> pngs,
                                             int width_metric, int height_metric) {
  const std::uint32_t width = default_icon_dimension(width_metric);
  const std::uint32_t height = default_icon_dimension(height_metric);
  // Checked before any decoding, so an absurd metric never reaches the allocation in scaled().
  if (width > kLargestIconSize || height > kLargestIconSize) return std::nullopt;

  std::vector<RgbaImage> images;
  images.reserve(pngs.size());
  for (const auto png : pngs) {
    Result<RgbaImage> decoded = decode_png_rgba(png);
    // An empty picture is refused too, since area_taps() computes from - 1 and would wrap at 0.
    if (!decoded || decoded.value().width == 0 || decoded.value().height == 0) return std::nullopt;
    images.push_back(std::move(decoded).value());
  }
  if (images.empty()) return std::nullopt;

  const RgbaImage& best = best_for(images, width, height);
  if (best.width == width && best.height == height) return best;
  return scaled(best, width, height);
}

std::vector<RgbaImage> window_icon_images(std::span<const std::span<const std::uint8_t>> pngs,
                                          int width_metric, int height_metric) {
  std::vector<RgbaImage> images;
  auto first = default_window_icon(pngs, width_metric, height_metric);
  if (!first) return images;
  images.push_back(std::move(*first));
  std::vector<RgbaImage> others;
  for (const auto png : pngs) {
    // Every file decoded once already, for the default icon.
    RgbaImage image = decode_png_rgba(png).value();
    // Sizes are compared with the default icon as well as the pictures gathered so far, so each
    // size appears once and the first file of a size wins.
    const auto same_size = [&image](const RgbaImage& i) { return i.width == image.width && i.height == image.height; };
    if (std::any_of(images.begin(), images.end(), same_size) || std::any_of(others.begin(), others.end(), same_size))
      continue;
    others.push_back(std::move(image));
  }
  // Only the others are sorted, which keeps the default icon in front: a metric of 48 with files
  // of 32, 128 and 256 gives 48, 32, 128, 256.
  std::sort(others.begin(), others.end(), [](const RgbaImage& a, const RgbaImage& b) {
    return std::uint64_t{a.width} * a.height < std::uint64_t{b.width} * b.height;
  });
  for (RgbaImage& image : others) images.push_back(std::move(image));
  return images;
}

}  // namespace palvorn
