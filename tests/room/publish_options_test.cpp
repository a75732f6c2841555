/*
 * Pins the settings chosen for publishing a shared screen and its sound: the limits on the
 * bitrate, the codec and layers, what the motion flag changes, and the audio format. Each test
 * calls the option functions directly and compares fields of the result, so nothing is encoded or
 * sent here.
 */
#include "room/publish_options.hpp"

#include <gtest/gtest.h>

namespace palvorn::room {
namespace {

TEST(VideoPublishOptions, BitrateIsHeldWithinBounds) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t used;
  };
  // Zero is raised to the lower limit and not passed on as a special value. The cases sit just
  // below and on that limit, so 299999 becomes 300000, while UINT64_MAX shows that the upper limit
  // also holds for a number no narrower type could carry.
  for (const auto& c : {Case{0, 300000}, Case{299999, 300000}, Case{300000, 300000}, Case{2500000, 2500000},
                        Case{12000000, 12000000}, Case{20000000, 12000000}, Case{UINT64_MAX, 12000000}}) {
    EXPECT_EQ(video_publish_options(30, false, c.asked).max_bitrate, c.used) << "asked " << c.asked;
  }
}

TEST(VideoPublishOptions, ScreenShareVp8WithSimulcastAndOneLowLayer) {
  const auto o = video_publish_options(24, false, 1000000);
  EXPECT_EQ(o.codec, VideoCodec::vp8);
  EXPECT_EQ(o.source, TrackSource::screen_share);
  EXPECT_TRUE(o.simulcast);
  EXPECT_DOUBLE_EQ(o.max_framerate, 24.0);
  // Stops the test here on another size, since the lines below index the first layer and would
  // read past an empty vector.
  ASSERT_EQ(o.simulcast_layers.size(), 1u);
  EXPECT_EQ(o.simulcast_layers[0].width, 640u);
  EXPECT_EQ(o.simulcast_layers[0].height, 360u);
  EXPECT_EQ(o.simulcast_layers[0].bitrate, 300000u);
  EXPECT_DOUBLE_EQ(o.simulcast_layers[0].fps, 15.0);
}

TEST(VideoPublishOptions, MotionChoosesWhatDegradesAndTheSourceMode) {
  // Smooth motion: frame rate first, and a source without screencast mode (its screen-content
  // layering drops moving content); sharp detail: resolution first, screencast mode. Simulcast
  // stays on either way.
  EXPECT_EQ(video_publish_options(60, true, 0).degradation, DegradationPreference::maintain_framerate);
  EXPECT_EQ(video_publish_options(60, false, 0).degradation, DegradationPreference::maintain_resolution);
  EXPECT_FALSE(video_source_screencast(true));
  EXPECT_TRUE(video_source_screencast(false));
  EXPECT_TRUE(video_publish_options(30, true, 4000000).simulcast);
  EXPECT_TRUE(video_publish_options(30, false, 4000000).simulcast);
}

TEST(ScreenAudio, SourceAndPublishOptions) {
  const auto s = screen_audio_source_options();
  EXPECT_FALSE(s.echo_cancellation);
  EXPECT_FALSE(s.noise_suppression);
  EXPECT_FALSE(s.auto_gain_control);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.channels, 2u);
  // At 48000 samples a second, 100 ms is 4800 samples per channel, or ten pushes of 480. The tone
  // test's lower bound on elapsed time depends on this length.
  EXPECT_EQ(s.queue_ms, 100u);
  const auto p = screen_audio_publish_options();
  EXPECT_EQ(p.source, TrackSource::screen_share_audio);
  EXPECT_EQ(p.max_bitrate, 128000u);
  EXPECT_FALSE(p.dtx);
  EXPECT_FALSE(p.red);
}

}  // namespace
}  // namespace palvorn::room
