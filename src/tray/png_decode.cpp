#include <png.h>

#include "tray/unread.hpp"

namespace palvorn {

Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return make_error(std::string("png: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = std::string("png: ") + image.message;
    png_image_free(&image);
    return make_error(std::move(message));
  }
  return out;
}

}  // namespace palvorn
