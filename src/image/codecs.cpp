/*
 * Converts pictures between raw pixels and JPEG or PNG bytes, and bytes to base64 text. The PNG
 * functions use libpng's simplified API: a png_image is zeroed and given its version, then a begin
 * call reads the header, the wanted format is set, and a finish call fills a buffer sized from
 * both. Failures come back as an empty optional, or as libpng's message from decode_png_rgba.
 */
#include "image/codecs.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace palvorn {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes reserve (4 + 2) / 3 *
  // 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left sit at the top of the 24 bits, with zeros below. The single byte
    // 0x4D gives 0x4D0000, whose first two six-bit groups are 19 and 16, so the text is "TQ==".
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const BgraView& img, int quality) {
  // The JPEG format caps each side below 65536; TurboJPEG reports that as a failure too.
  if (!img.data || img.width == 0 || img.height == 0 || img.width >= 65536 || img.height >= 65536)
    return std::nullopt;
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // BGRX reads the blue, green and red bytes and ignores alpha. No progressive flag: baseline.
  int rc = tjCompress2(tj.get(), img.data, static_cast<int>(img.width), static_cast<int>(img.stride),
                       static_cast<int>(img.height), TJPF_BGRX, &jpeg, &size, TJSAMP_420, quality, 0);
  // TurboJPEG allocates the output itself because the pointer started as null, so tjFree must
  // release it. Taking ownership before the result check covers the failure return as well.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0 || !jpeg || size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

std::optional<std::vector<std::uint8_t>> encode_png(const BgraImage& img) {
  // libpng gets only a pointer to the pixels, so a buffer shorter than the dimensions claim would
  // be read past its end.
  if (img.width == 0 || img.height == 0 || img.pixels.size() != std::size_t{img.width} * img.height * 4)
    return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  // Written as an RGBA PNG; 8-bit sRGB input is stored as given, colours not premultiplied.
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size needed; the second call writes the file.
  // Row stride 0 means rows without padding.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr) || size == 0)
    return std::nullopt;
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return std::nullopt;
  png.resize(size);
  return png;
}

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
  // The size macro counts channels from the format, so the format has to be set first; a 2 x 3
  // picture takes 24 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = std::string("png: ") + image.message;
    png_image_free(&image);
    return make_error(std::move(message));
  }
  return out;
}

std::optional<BgraImage> load_png_file(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  // Icons are small; refuse absurd sizes rather than allocate them.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    // The begin call left reader state attached to the image, which a return before the finish
    // call must release.
    png_image_free(&image);
    return std::nullopt;
  }
  // With the limit above, this buffer is at most 4096 * 4096 * 4 bytes, or 64 MiB.
  BgraImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace palvorn
