#pragma once
// Encoding and decoding of picture files, and base64 for data URLs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/bgra_image.hpp"
#include "image/rgba_image.hpp"
#include "util/result.hpp"

namespace palvorn {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

// A baseline JPEG of the picture at IJG `quality`, 4:2:0; alpha is dropped. None when the
// picture is empty or too large for the format.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const BgraView& img, int quality);

// An RGBA PNG file of a packed BGRA picture (colours stored as given, not premultiplied).
std::optional<std::vector<std::uint8_t>> encode_png(const BgraImage& img);

// Decodes a PNG file into 8-bit RGBA.
Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png);

// Decodes a PNG file on disk into BGRA; none when it is missing, not a PNG, or over 4096 a side.
std::optional<BgraImage> load_png_file(const std::string& path);

}  // namespace palvorn
