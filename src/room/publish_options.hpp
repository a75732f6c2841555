#pragma once
// How the share's tracks and sources are set up in the room: plain values and the pure rules
// that build them. No room library types here, so the share logic and its tests can use them.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace palvorn::room {

enum class VideoCodec { vp8 };
enum class TrackSource { screen_share, screen_share_audio };
enum class DegradationPreference { maintain_framerate, maintain_resolution };

struct VideoLayer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bitrate = 0;
  double fps = 0;
};

struct VideoPublishOptions {
  VideoCodec codec = VideoCodec::vp8;
  TrackSource source = TrackSource::screen_share;
  bool simulcast = true;
  std::uint64_t max_bitrate = 0;
  double max_framerate = 0;
  // The one low layer receivers on poor links get. The room library in use takes no custom
  // layer list, so it builds its own screen-share layers; this stays as the intent.
  std::vector<VideoLayer> simulcast_layers;
  DegradationPreference degradation = DegradationPreference::maintain_resolution;
};

struct AudioPublishOptions {
  TrackSource source = TrackSource::screen_share_audio;
  std::uint64_t max_bitrate = 0;
  bool dtx = false;
  bool red = false;
};

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t queue_ms = 0;
};

inline constexpr std::uint64_t kMinVideoBitrate = 300000;
inline constexpr std::uint64_t kMaxVideoBitrate = 12000000;

// Whether the share's video source is made in screencast mode. With simulcast on, the room
// library's VP8 encodes a screencast source with screen-content temporal layering, which keeps
// text sharp but drops moving content to a few frames a second: a page that asks for smooth
// motion gets a source without it (simulcast stays, with the library's camera-style layers).
inline bool video_source_screencast(bool motion) { return !motion; }

// The screen track: the page's frame rate and bitrate (held within bounds), VP8 with
// simulcast, and whether smooth motion or sharp detail wins when the link is short.
inline VideoPublishOptions video_publish_options(std::uint32_t fps, bool motion, std::uint64_t bitrate) {
  VideoPublishOptions o;
  o.codec = VideoCodec::vp8;
  o.source = TrackSource::screen_share;
  o.simulcast = true;
  o.max_bitrate = std::min(std::max(bitrate, kMinVideoBitrate), kMaxVideoBitrate);
  o.max_framerate = static_cast<double>(fps);
  o.simulcast_layers = {VideoLayer{640, 360, 300000, 15.0}};
  o.degradation =
      motion ? DegradationPreference::maintain_framerate : DegradationPreference::maintain_resolution;
  return o;
}

// The system-sound track: plain 128 kbit/s with no silence suppression or redundancy, since
// program sound is continuous and not speech.
inline AudioPublishOptions screen_audio_publish_options() {
  return AudioPublishOptions{TrackSource::screen_share_audio, 128000, false, false};
}

// The system-sound source: raw program sound (no voice processing), 48 kHz stereo, 100 ms queue.
inline AudioSourceOptions screen_audio_source_options() {
  return AudioSourceOptions{false, false, false, 48000, 2, 100};
}

}  // namespace palvorn::room
