/*
 * Checks how window icons are made, from two kinds of source: raw blue-green-red-alpha bitmaps
 * with an optional mask, and PNG files in several sizes. For PNGs, a requested width and height
 * pick one file, which is decoded and scaled if its size differs; window_icon_images puts that
 * icon first and the remaining sizes after it. The tests draw their PNGs in memory with libpng, so
 * the expected pixels are known exactly. Input that cannot be used has to give an empty result,
 * not a partial one.
 */
#include "config/window_icon.hpp"
#include "image/codecs.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

namespace palvorn {
namespace {

using Px = std::array<int, 4>;
using Bytes = std::vector<std::uint8_t>;

// Widened to int so that a failed comparison prints numbers and not characters.
Px pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Takes pixels row by row from the top, each as blue, green, red, alpha. The count is not checked
// against width and height.
BgraImage bgra(std::uint32_t width, std::uint32_t height, const std::vector<Px>& px) {
  BgraImage img{width, height, {}};
  for (const Px& p : px)
    for (int c : p) img.pixels.push_back(static_cast<std::uint8_t>(c));
  return img;
}

// An RGBA PNG file written with libpng, each pixel from `paint`.
Bytes png_file(std::uint32_t width, std::uint32_t height,
               const std::function<Px(std::uint32_t, std::uint32_t)>& paint) {
  Bytes rgba;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c : paint(x, y)) rgba.push_back(static_cast<std::uint8_t>(c));
  png_image image{};
  // libpng's simplified API requires the version to be set before the structure is passed to it.
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer given, this call only works out how many bytes are needed. The row stride of 0
  // means rows packed without gaps, as they were built above.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // The second call sets size to the bytes really written, so any spare tail is cut off.
  out.resize(size);
  return out;
}

Bytes solid_png(std::uint32_t n, Px colour) {
  return png_file(n, n, [&](std::uint32_t, std::uint32_t) { return colour; });
}

// The spans only view the bytes in files, which must therefore outlive the call; a list written in
// the argument does, as it lasts until the full expression ends.
std::optional<RgbaImage> icon_from(const std::vector<Bytes>& files, int width_metric, int height_metric) {
  std::vector<std::span<const std::uint8_t>> spans(files.begin(), files.end());
  return default_window_icon(spans, width_metric, height_metric);
}

// Tolerance applies to each channel on its own, and 0 asks for an exact match. A failed ASSERT
// leaves only this helper, so one bad pixel is reported and the calling test carries on.
void expect_every_pixel_near(const RgbaImage& img, Px want, int tolerance) {
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const Px got = pixel(img, x, y);
      for (int c = 0; c < 4; ++c)
        ASSERT_LE(std::abs(got[c] - want[c]), tolerance) << "pixel " << x << "," << y << " channel " << c;
    }
}

TEST(DefaultIconDimension, MetricsThatAreNotPositiveBecome32) {
  // INT_MIN is included because it has no positive counterpart in int. Positive metrics pass
  // through unchanged, even 1, so there is no lower limit.
  const std::pair<int, std::uint32_t> cases[] = {{0, 32}, {-1, 32}, {INT_MIN, 32},
                                                 {1, 1},  {16, 16}, {48, 48}};
  for (auto [metric, want] : cases) EXPECT_EQ(default_icon_dimension(metric), want) << metric;
}

TEST(IconBitmapsToRgba, SwapsBlueAndRedAndKeepsAlphaWhenAnyIsSet) {
  // One alpha byte set is enough to trust the alpha channel: the zero stays zero, no mask is read.
  const auto colour = bgra(2, 1, {{10, 20, 30, 0}, {40, 50, 60, 128}});
  const auto img = icon_bitmaps_to_rgba(&colour, nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 1u);
  EXPECT_EQ(pixel(*img, 0, 0), (Px{30, 20, 10, 0}));
  EXPECT_EQ(pixel(*img, 1, 0), (Px{60, 50, 40, 128}));
}

TEST(IconBitmapsToRgba, AllAlphaZeroTakesOpacityFromTheMasksFirstByte) {
  // 3 x 2, so a transposed or bottom-up reading puts the mask on the wrong pixels.
  const auto colour = bgra(
      3, 2, {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 0}, {13, 14, 15, 0}, {16, 17, 18, 0}});
  // Only a pixel's first byte counts: 0 makes it opaque and anything else transparent. {0, 255,
  // 255, 255} therefore gives alpha 255, while {1, 0, 0, 0} gives 0.
  const auto mask = bgra(
      3, 2,
      {{0, 0, 0, 0}, {255, 255, 255, 255}, {0, 255, 255, 255}, {1, 0, 0, 0}, {0, 9, 9, 9}, {255, 0, 0, 0}});
  const auto img = icon_bitmaps_to_rgba(&colour, &mask);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels,
            (Bytes{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255, 12, 11, 10, 0, 15, 14, 13, 255, 18, 17, 16, 0}));
}

TEST(IconBitmapsToRgba, RefusesWhatCannotBeRead) {
  const auto opaque = bgra(2, 1, {{1, 2, 3, 255}, {4, 5, 6, 255}});
  const auto no_alpha = bgra(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 0}});
  const auto mask = bgra(2, 1, {{0, 0, 0, 0}, {0, 0, 0, 0}});
  const auto wide_mask = bgra(3, 1, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  auto short_mask = mask;
  short_mask.pixels.pop_back();
  auto short_colour = opaque;
  // Leaves one pixel of the two. Its alpha is set, so the refusal cannot be put down to the
  // missing mask.
  short_colour.pixels.resize(4);
  const BgraImage empty{0, 0, {}};
  struct Case {
    const char* what;
    const BgraImage* colour;
    const BgraImage* mask;
  };
  const Case cases[] = {
      {"monochrome icon: no colour bitmap", nullptr, &mask},
      {"no pixels", &empty, nullptr},
      {"colour bitmap shorter than its size", &short_colour, nullptr},
      {"no alpha and no mask", &no_alpha, nullptr},
      {"mask of another size", &no_alpha, &wide_mask},
      {"mask shorter than its size", &no_alpha, &short_mask},
  };
  for (const Case& c : cases) EXPECT_FALSE(icon_bitmaps_to_rgba(c.colour, c.mask)) << c.what;
  // The same colour bitmap with a sound mask is accepted, so the mask refusals above come from the
  // mask alone.
  EXPECT_TRUE(icon_bitmaps_to_rgba(&no_alpha, &mask));
}

TEST(DefaultWindowIcon, NoReportedSizeDecodesThe32PixelPngAsItIs) {
  // The largest values are 31 * 8 = 248 and 62 * 4 = 248, so nothing wraps at 8 bits. Colours vary
  // along both axes, which exposes a flip or a shift, and pixel 0,0 keeps blue 200 at alpha 0,
  // which a pass through premultiplied colour would lose.
  const auto gradient = [](std::uint32_t x, std::uint32_t y) {
    return Px{int(x * 8), int(y * 8), 200, int((x + y) * 4)};
  };
  const std::vector<Bytes> files = {solid_png(16, {255, 0, 0, 255}), png_file(32, 32, gradient),
                                    solid_png(64, {0, 0, 255, 255})};
  // Each side falls back by itself: 32 with -1 still asks for 32 x 32.
  for (auto [w, h] : {std::pair{0, 0}, std::pair{-4, 0}, std::pair{32, -1}}) {
    const auto img = icon_from(files, w, h);
    ASSERT_TRUE(img) << w << "x" << h;
    ASSERT_EQ(img->width, 32u);
    ASSERT_EQ(img->height, 32u);
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 32; ++x) ASSERT_EQ(pixel(*img, x, y), gradient(x, y)) << x << "," << y;
  }
}

TEST(DefaultWindowIcon, OtherSizesScaleTheNearestCoveringImage) {
  const Px red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  // Deliberately not in size order: taking the first file that covers 24 x 32 would give the blue
  // 64 and not the green 32.
  const std::vector<Bytes> files = {solid_png(16, red), solid_png(64, blue), solid_png(32, green)};
  struct Case {
    int w, h;
    std::uint32_t want_w, want_h;
    Px colour;
  };
  const Case cases[] = {
      {16, 16, 16, 16, red},       // exact
      {24, 0, 24, 32, green},      // smallest covering 24 x 32, scaled down
      {48, 48, 48, 48, blue},      // smallest covering
      {100, 100, 100, 100, blue},  // nothing covers: the largest, scaled up
  };
  for (const Case& c : cases) {
    const auto img = icon_from(files, c.w, c.h);
    ASSERT_TRUE(img) << c.w << "x" << c.h;
    EXPECT_EQ(img->width, c.want_w);
    EXPECT_EQ(img->height, c.want_h);
    // Scaling a single opaque colour must not shift it even by rounding, hence no tolerance.
    expect_every_pixel_near(*img, c.colour, 0);
  }
}

TEST(DefaultWindowIcon, ScalingLendsNoColourFromTransparentPixels) {
  // Opaque blue columns beside fully transparent green ones: halving blends each pair into
  // half-transparent blue, never into a blue-green.
  const auto stripes = [](std::uint32_t x, std::uint32_t) {
    // Each output pixel covers one column of either kind. Averaging the raw channels would give
    // about 0, 127, 127; weighting colour by alpha keeps pure blue, and alpha becomes 255 / 2,
    // about 128.
    return x % 2 == 0 ? Px{0, 0, 255, 255} : Px{0, 255, 0, 0};
  };
  const auto img = icon_from({png_file(64, 64, stripes)}, 32, 32);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 32u);
  expect_every_pixel_near(*img, {0, 0, 255, 128}, 2);
}

TEST(DefaultWindowIcon, AnyUnreadableFileOrImpossibleSizeGivesNoIcon) {
  const Bytes good = solid_png(32, {1, 2, 3, 255});
  Bytes truncated = good;
  // Half the file still begins with a valid PNG signature, so the damage shows only while
  // decoding.
  truncated.resize(good.size() / 2);
  const Bytes not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_FALSE(icon_from({}, 0, 0));
  EXPECT_FALSE(icon_from({good}, INT_MAX, INT_MAX));
  // The sound file alone would satisfy the request, as the last check shows, but one unreadable
  // file in either position rejects the whole set.
  EXPECT_FALSE(icon_from({good, truncated}, 0, 0));
  EXPECT_FALSE(icon_from({not_png, good}, 0, 0));
  EXPECT_TRUE(icon_from({good}, 0, 0));
}

}  // namespace
}  // namespace palvorn

// The artwork the program carries: three sizes, and the default icon is the 32-pixel file as drawn.
TEST(DefaultWindowIcon, TheProgramsOwnArtworkGivesThe32PixelIcon) {
  const auto pngs = palvorn::app_icon_pngs();
  // Must stop the test on a different count, because the loop indexes sizes by position.
  ASSERT_EQ(pngs.size(), 3u);
  const std::uint32_t sizes[] = {32, 128, 256};
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    auto decoded = palvorn::decode_png_rgba(pngs[i]);
    ASSERT_TRUE(decoded.ok()) << i;
    EXPECT_EQ(decoded.value().width, sizes[i]);
    EXPECT_EQ(decoded.value().height, sizes[i]);
  }
  auto icon = palvorn::default_window_icon(pngs, 0, 0);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  // Equal pixels mean that the file was decoded without any resampling.
  EXPECT_EQ(icon->pixels, palvorn::decode_png_rgba(pngs[0]).value().pixels);
}

namespace palvorn {
namespace {

// Returns widths only, so it checks on the way that each image is square.
std::vector<std::uint32_t> sides(const std::vector<RgbaImage>& images) {
  std::vector<std::uint32_t> out;
  for (const RgbaImage& i : images) {
    EXPECT_EQ(i.width, i.height);
    out.push_back(i.width);
  }
  return out;
}

// The window system gets every size the program carries, not just the default icon.
TEST(WindowIconImages, TheDefaultIconThenEveryOtherShippedSize) {
  const auto pngs = app_icon_pngs();
  const auto images = window_icon_images(pngs, 0, 0);
  // An ASSERT, since the next line indexes images by the position of each file.
  ASSERT_EQ(sides(images), (std::vector<std::uint32_t>{32, 128, 256}));
  for (std::size_t i = 0; i < pngs.size(); ++i) EXPECT_EQ(images[i].pixels, decode_png_rgba(pngs[i]).value().pixels);

  const std::vector<Bytes> files = {solid_png(256, {9, 9, 9, 255}), solid_png(32, {1, 2, 3, 255}),
                                    solid_png(32, {4, 5, 6, 255})};
  const std::vector<std::span<const std::uint8_t>> spans(files.begin(), files.end());
  // The 32-pixel icon leads although the 256 file is listed first, and the second 32 is dropped
  // because that size is already present.
  EXPECT_EQ(sides(window_icon_images(spans, 0, 0)), (std::vector<std::uint32_t>{32, 256}));
  // A metric of its own comes first, scaled; the files follow as drawn.
  EXPECT_EQ(sides(window_icon_images(spans, 48, 48)), (std::vector<std::uint32_t>{48, 32, 256}));
  const Bytes broken = {'G', 'I', 'F'};
  const std::vector<std::span<const std::uint8_t>> with_broken = {files[0], broken};
  // The readable 256 file is not returned by itself.
  EXPECT_TRUE(window_icon_images(with_broken, 0, 0).empty());
}

}  // namespace
}  // namespace palvorn
