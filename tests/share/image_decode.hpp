/*
 * Turns image data URLs back into tightly packed pixels and builds one-colour images. Both
 * decoders strip their exact prefix through one helper, then let libjpeg-turbo or libpng expand
 * the bytes; a wrong prefix or a library error gives nullopt. Decoded pixels start with red but
 * built ones with blue, so a comparison must swap those channels.
 */
#pragma once
// Decoders for checking what the encoders produced: data URL -> pixels.

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/base64.hpp"
#include "share/thumbs.hpp"

namespace palvorn::share::testing {

inline std::optional<std::vector<std::uint8_t>> payload(const std::string& url, std::string_view prefix) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  return palvorn::testing::base64_decode(std::string_view(url).substr(prefix.size()));
}

// RGB pixels of a JPEG data URL.
struct Rgb {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
};
inline std::optional<Rgb> decode_jpeg_url(const std::string& url) {
  auto bytes = payload(url, "data:image/jpeg;base64,");
  if (!bytes) return std::nullopt;
  tjhandle tj = tjInitDecompress();
  int w, h, sub, cs;
  std::optional<Rgb> out;
  if (tjDecompressHeader3(tj, bytes->data(), bytes->size(), &w, &h, &sub, &cs) == 0) {
    Rgb rgb{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    // Pitch 0 means rows without padding, matching the w * h * 3 buffer: 2x2 pixels take 12 bytes.
    if (tjDecompress2(tj, bytes->data(), bytes->size(), rgb.px.data(), w, 0, h, TJPF_RGB, 0) == 0) out = rgb;
  }
  tjDestroy(tj);
  return out;
}

// RGBA pixels of a PNG data URL, with its colour type.
struct Rgba {
  int width = 0, height = 0, color_type = -1;
  std::vector<std::uint8_t> px;
};
inline std::optional<Rgba> decode_png_url(const std::string& url) {
  auto bytes = payload(url, "data:image/png;base64,");
  // Offset 25 follows the signature (8), chunk length and type (8), width and height (8) and bit
  // depth (1).
  if (!bytes || bytes->size() < 26) return std::nullopt;
  Rgba out;
  out.color_type = (*bytes)[25];  // IHDR colour type
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return std::nullopt;
  // libpng converts every input to RGBA here, so the stored colour type had to be read from the
  // raw bytes.
  img.format = PNG_FORMAT_RGBA;
  out.width = img.width;
  out.height = img.height;
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) return std::nullopt;
  return out;
}

inline BgraImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                       std::uint8_t a = 255) {
  BgraImage img{w, h, {}};
  img.pixels.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
    img.pixels.insert(img.pixels.end(), {b, g, r, a});
  return img;
}

}  // namespace palvorn::share::testing
