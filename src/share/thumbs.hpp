#pragma once
// Previews and icons for the source picker: sizes, scaling, JPEG/PNG encoding and data URLs.
// Everything works on packed BGRA images (blue, green, red, alpha bytes; rows without padding)
// that the display layer grabbed. Every failure gives none: the page then shows no image.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace palvorn::share {

// A BGRA picture owned by value. pixels.size() == width * height * 4.
struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// A borrowed BGRA picture whose rows may be padded (stride >= width * 4).
struct BgraView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

inline BgraView view_of(const BgraImage& img) {
  return {img.pixels.data(), img.width, img.height, img.width * 4};
}

// Preview size for a w x h source under a width limit: scaled by width only, never enlarged,
// halves rounded away from zero, each side at least 1.
std::pair<std::int32_t, std::int32_t> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Box-filtered scale to tw x th; none for an empty source or target.
std::optional<BgraImage> scale_bgra(const BgraView& src, std::uint32_t tw, std::uint32_t th);

// "data:image/jpeg;base64,..." of a baseline JPEG at IJG quality 72; alpha is dropped.
std::optional<std::string> encode_jpeg_data_url(const BgraView& img);

// The preview of a source whose size is w x h, drawn from `grabbed` (the source's pixels).
std::optional<std::string> thumbnail_data_url(const BgraView& grabbed, std::uint32_t w, std::uint32_t h,
                                              std::uint32_t limit);

inline constexpr std::uint32_t kIconSide = 32;

// An icon without any alpha (a legacy mask icon) becomes opaque wherever it has colour; pure
// black stays transparent. An icon with any alpha is left exactly as drawn.
void apply_icon_alpha_rule(BgraImage& icon);

// Draws `src` at 32 x 32 (area average), applies the alpha rule and encodes an RGBA PNG as
// "data:image/png;base64,...".
std::optional<std::string> encode_icon_data_url(const BgraView& src);

// Decodes a PNG file into BGRA; none when it is missing or not a PNG.
std::optional<BgraImage> load_png_file(const std::string& path);

}  // namespace palvorn::share
