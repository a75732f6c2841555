#pragma once
// What screen capture feeds: a sink for I420 pictures. Plain C++ on purpose, so the capture
// and share code never see the room library's types. The room client's native video source
// implements it; tests may implement it to observe frames.

#include <cstdint>

namespace palvorn::room {

// One I420 picture borrowed for the duration of a push: the sink copies what it keeps.
// Y is width x height; U and V are ((width + 1) / 2) x ((height + 1) / 2). Rotation is always 0.
struct I420Frame {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::uint32_t stride_y = 0;
  std::uint32_t stride_u = 0;
  std::uint32_t stride_v = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t timestamp_us = 0;
};

// The smallest side of a picture the room client hands to the room library, and of the video
// sources it is asked to make. The library ends the whole process ("Check failed: width > 0")
// on a pushed picture with a side of 2 or 3, whatever its source's size; sides of 4 and more
// went through in every layer it made (it keeps lower layers with sides of 16 or less at full
// size). Its resolution adaptation scales by pixel count, so a long thin picture could still
// lose half of a small side there: 16 leaves room for that, and is the library's own smallest
// layer side.
inline constexpr std::uint32_t kMinVideoSide = 16;

inline bool video_size_accepted(std::uint32_t width, std::uint32_t height) {
  return width >= kMinVideoSide && height >= kMinVideoSide;
}

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // Hands one picture to the encoder side. Safe to call from any thread (the capture thread
  // and the repeat thread both push). Results are not reported: a dropped frame is just lost.
  virtual void push_i420(const I420Frame& frame) = 0;
};

}  // namespace palvorn::room
