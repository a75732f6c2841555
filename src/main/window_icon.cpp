/*
 * Makes RGBA icons in two separate ways. icon_bitmaps_to_rgba converts a BGRA bitmap, using its
 * mask when it has no alpha. default_window_icon decodes a set of PNGs, lets best_for choose one
 * and has scaled resize it if no size fits exactly. Both answer nullopt when their input cannot be
 * used.
 */
#include "main/window_icon.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "tray/unread.hpp"

namespace palvorn {
namespace {

constexpr std::uint32_t kFallbackIconSize = 32;

// The pixel loops index by width and height alone, so a buffer of any other size would be read
// past its end or only in part.
bool well_formed(const share::BgraImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

// The scaler works on premultiplied pixels so that transparent pixels lend no colour to their
// neighbours; the alpha byte sits last in both channel orders, which is all it needs.
std::optional<RgbaImage> scaled(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  // libyuv takes int strides of four bytes a pixel; at this limit 536870911 * 4 = 2147483644 still
  // fits an int.
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4);
  if (source.width > kMax || source.height > kMax || width > kMax || height > kMax) return std::nullopt;
  const int sw = static_cast<int>(source.width), sh = static_cast<int>(source.height);
  const int dw = static_cast<int>(width), dh = static_cast<int>(height);

  std::vector<std::uint8_t> premultiplied(source.pixels.size());
  if (libyuv::ARGBAttenuate(source.pixels.data(), sw * 4, premultiplied.data(), sw * 4, sw, sh) != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> resized(static_cast<std::size_t>(width) * height * 4);
  if (libyuv::ARGBScale(premultiplied.data(), sw * 4, sw, sh, resized.data(), dw * 4, dw, dh,
                        libyuv::kFilterBox) != 0) {
    return std::nullopt;
  }
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(resized.size());
  // Undoes the premultiplying, so the result has straight alpha like the source.
  if (libyuv::ARGBUnattenuate(resized.data(), dw * 4, out.pixels.data(), dw * 4, dw, dh) != 0) {
    return std::nullopt;
  }
  return out;
}

// Exactly the wanted size, else the smallest image that covers it, else the largest there is.
const RgbaImage& best_for(const std::vector<RgbaImage>& images, std::uint32_t width, std::uint32_t height) {
  const auto area = [](const RgbaImage& i) { return static_cast<std::uint64_t>(i.width) * i.height; };
  const RgbaImage* smallest_cover = nullptr;
  // Needs a non-empty list, which default_window_icon checks first. With sizes 16, 48 and 256, a
  // wish for 32 gives 48 and one for 300 gives 256. The result refers into the list.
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

std::optional<RgbaImage> icon_bitmaps_to_rgba(const share::BgraImage* colour, const share::BgraImage* mask) {
  if (colour == nullptr || !well_formed(*colour)) return std::nullopt;

  RgbaImage out;
  out.width = colour->width;
  out.height = colour->height;
  out.pixels = colour->pixels;

  const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
  bool any_alpha = false;
  // Stops at the first nonzero alpha; a bitmap whose alpha is 0 throughout counts as having none.
  for (std::size_t i = 0; i < count && !any_alpha; ++i) any_alpha = out.pixels[i * 4 + 3] != 0;

  // An icon without an alpha channel takes its transparency from the mask.
  if (!any_alpha) {
    if (mask == nullptr || !well_formed(*mask) || mask->width != colour->width ||
        mask->height != colour->height) {
      return std::nullopt;
    }
    // A mask pixel whose first byte is 0 becomes opaque, any other transparent.
    for (std::size_t i = 0; i < count; ++i) out.pixels[i * 4 + 3] = mask->pixels[i * 4] == 0 ? 255 : 0;
  }
  // BGRA to RGBA: the bytes 10, 20, 30, 255 become 30, 20, 10, 255.
  for (std::size_t i = 0; i < count; ++i) std::swap(out.pixels[i * 4], out.pixels[i * 4 + 2]);
  return out;
}

std::optional<RgbaImage> default_window_icon(std::span<const std::span<const std::uint8_t>> pngs,
                                             int width_metric, int height_metric) {
  const std::uint32_t width = default_icon_dimension(width_metric);
  const std::uint32_t height = default_icon_dimension(height_metric);

  std::vector<RgbaImage> images;
  images.reserve(pngs.size());
  for (const auto png : pngs) {
    Result<RgbaImage> decoded = decode_png_rgba(png);
    // One PNG that fails to decode or is empty gives up the whole set.
    if (!decoded || decoded.value().width == 0 || decoded.value().height == 0) return std::nullopt;
    images.push_back(std::move(decoded).value());
  }
  if (images.empty()) return std::nullopt;

  const RgbaImage& best = best_for(images, width, height);
  if (best.width == width && best.height == height) return best;
  return scaled(best, width, height);
}

}  // namespace palvorn
