#include "share/thumbs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "image/codecs.hpp"
#include "image_decode.hpp"

namespace palvorn::share {
namespace {

using testing::decode_jpeg_url;
using testing::decode_png_url;
using testing::solid;

TEST(ThumbnailSize, FollowsWidthNeverEnlargesRoundsHalfAwayAndClamps) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::uint32_t w, h, limit;
    std::int32_t tw, th;
  } cases[] = {
      {1920, 1080, 320, 320, 180},
      {300, 200, 640, 300, 200},                            // never enlarged
      {400, 250, 100, 100, 63},                             // 62.5 rounds up
      {2000, 3, 100, 100, 1},                               // 0.15 -> 0 -> at least 1
      {0, 100, 100, 1, 100},                                // zero width: full height, one pixel wide
      {1280, 800, 0, 1, 1},                                 // limit 0 gives the minimum
      {4294967295u, 4294967295u, 4294967295u, kMax, kMax},  // saturates
  };
  for (const auto& c : cases) {
    auto [tw, th] = thumbnail_size(c.w, c.h, c.limit);
    EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h << " limit " << c.limit;
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h << " limit " << c.limit;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  auto enc = [](std::string_view s) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Jpeg, BaselineQuality72AndTheSourceColour) {
  auto img = solid(64, 48, 0x20, 0x80, 0xE0);  // B, G, R
  auto url = encode_jpeg_data_url(view_of(img));
  ASSERT_TRUE(url);
  auto bytes = testing::payload(*url, "data:image/jpeg;base64,");
  ASSERT_TRUE(bytes);
  // Baseline: a SOF0 frame, never a progressive SOF2.
  bool sof0 = false, sof2 = false;
  int first_luma_q = -1;
  for (std::size_t i = 0; i + 5 < bytes->size(); ++i) {
    if ((*bytes)[i] != 0xFF) continue;
    sof0 |= (*bytes)[i + 1] == 0xC0;
    sof2 |= (*bytes)[i + 1] == 0xC2;
    // The first DQT's first entry: Annex K's 16 scaled to 56 % is 9.
    if ((*bytes)[i + 1] == 0xDB && first_luma_q < 0) first_luma_q = (*bytes)[i + 5];
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
  EXPECT_EQ(first_luma_q, 9);

  auto rgb = decode_jpeg_url(*url);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->width, 64);
  EXPECT_EQ(rgb->height, 48);
  EXPECT_NEAR(rgb->px[0], 0xE0, 4);
  EXPECT_NEAR(rgb->px[1], 0x80, 4);
  EXPECT_NEAR(rgb->px[2], 0x20, 4);
}

TEST(Jpeg, ImpossibleSizesGiveNone) {
  BgraImage empty;
  EXPECT_FALSE(encode_jpeg_data_url(view_of(empty)));
  std::vector<std::uint8_t> row(65536 * 4, 0);
  EXPECT_FALSE(encode_jpeg_data_url(BgraView{row.data(), 65536, 1, 65536 * 4}));
}

TEST(Thumbnail, ScaledToTheSourceSizeUnderTheLimit) {
  // A 200 x 100 grab of a source listed at 200 x 100, limit 50: a 50 x 25 preview of its colour,
  // read through a padded stride.
  auto img = solid(200, 100, 0, 0xFF, 0);
  std::vector<std::uint8_t> padded(100 * 1000, 0);
  for (int y = 0; y < 100; ++y) std::memcpy(&padded[y * 1000], &img.pixels[y * 800], 800);
  auto url = thumbnail_data_url(BgraView{padded.data(), 200, 100, 1000}, 200, 100, 50);
  ASSERT_TRUE(url);
  auto rgb = decode_jpeg_url(*url);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->width, 50);
  EXPECT_EQ(rgb->height, 25);
  for (std::size_t i = 0; i < rgb->px.size(); i += 3) {
    ASSERT_LT(rgb->px[i], 8);
    ASSERT_GT(rgb->px[i + 1], 247);
    ASSERT_LT(rgb->px[i + 2], 8);
  }
}

TEST(IconAlpha, LegacyIconBecomesOpaqueWhereColouredAndAlphaIconIsKept) {
  // No alpha anywhere: coloured pixels opaque, pure black transparent.
  BgraImage legacy = solid(32, 32, 0, 0, 0, 0);
  legacy.pixels[0 * 4 + 2] = 200;  // a red pixel
  legacy.pixels[5 * 4 + 0] = 1;    // a nearly black blue pixel is still coloured
  apply_icon_alpha_rule(legacy);
  EXPECT_EQ(legacy.pixels[0 * 4 + 3], 255);
  EXPECT_EQ(legacy.pixels[5 * 4 + 3], 255);
  EXPECT_EQ(legacy.pixels[1 * 4 + 3], 0);

  // One pixel with alpha: nothing changes, even the coloured transparent ones.
  BgraImage alpha = solid(32, 32, 10, 20, 30, 0);
  alpha.pixels[7 * 4 + 3] = 1;
  auto before = alpha.pixels;
  apply_icon_alpha_rule(alpha);
  EXPECT_EQ(alpha.pixels, before);
}

TEST(IconPng, Rgba32x32WithColoursUnchangedByAlpha) {
  BgraImage icon = solid(32, 32, 0x30, 0x60, 0x90, 0x80);                                // half transparent
  icon.pixels[0] = 0xFF, icon.pixels[1] = 0, icon.pixels[2] = 0, icon.pixels[3] = 0xFF;  // blue, opaque
  auto url = encode_icon_data_url(view_of(icon));
  ASSERT_TRUE(url);
  auto png = decode_png_url(*url);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 32);
  EXPECT_EQ(png->height, 32);
  EXPECT_EQ(png->color_type, 6);  // RGBA
  EXPECT_EQ(std::vector<std::uint8_t>(png->px.begin(), png->px.begin() + 8),
            (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF, 0x90, 0x60, 0x30, 0x80}));
}

TEST(IconPng, LargerIconsAreDrawnAt32AndLegacyOnesGetTheAlphaRule) {
  BgraImage big = solid(64, 64, 0, 0, 0xFF, 0);  // red, no alpha at all
  auto png = decode_png_url(*encode_icon_data_url(view_of(big)));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 32);
  EXPECT_EQ(png->px[0], 0xFF);
  EXPECT_EQ(png->px[3], 0xFF);  // made opaque by the rule
}

TEST(IconPng, ReducedWithAlphaWeightSoTransparentEdgesLeaveNoDarkFringe) {
  // An opaque red square inside a 20-pixel border of transparent black, reduced 8:1. Output
  // columns 2 and 29 are half border, half red: their colour must stay red, only their alpha
  // falls to a half.
  BgraImage big = solid(256, 256, 0, 0, 0, 0);
  for (std::uint32_t y = 20; y < 236; ++y)
    for (std::uint32_t x = 20; x < 236; ++x) {
      auto* p = &big.pixels[(static_cast<std::size_t>(y) * 256 + x) * 4];
      p[2] = 0xFF, p[3] = 0xFF;
    }
  auto png = decode_png_url(*encode_icon_data_url(view_of(big)));
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 32);
  auto at = [&](int x, int y) { return &png->px[(static_cast<std::size_t>(y) * 32 + x) * 4]; };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const auto* p = at(x, y);
      if (p[3] == 0) continue;
      ASSERT_EQ((std::array{p[0], p[1], p[2]}), (std::array<std::uint8_t, 3>{0xFF, 0, 0}))
          << "fringe at " << x << "," << y << " alpha " << int(p[3]);
    }
  EXPECT_EQ(at(0, 16)[3], 0);
  EXPECT_NEAR(at(2, 16)[3], 128, 1);
  EXPECT_NEAR(at(2, 2)[3], 64, 1);  // a quarter red in the corner
  EXPECT_EQ(at(16, 16)[3], 255);
}

}  // namespace
}  // namespace palvorn::share
