#pragma once
// Packed BGRA pictures (blue, green, red, alpha bytes), as the display layer grabs them.

#include <cstdint>
#include <vector>

namespace palvorn {

// A BGRA picture owned by value, rows without padding. pixels.size() == width * height * 4.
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

}  // namespace palvorn
