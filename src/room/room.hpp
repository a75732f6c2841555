#pragma once
// The room client the share talks to: join a room, make native video and sound sources,
// publish their tracks, leave. Plain C++ (no room library or protobuf types), so the share
// logic stays testable with fakes; the real implementation sits on the LiveKit library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "room/publish_options.hpp"
#include "room/video_source.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "util/result.hpp"

namespace palvorn::room {

struct RoomOptions {
  bool auto_subscribe = false;
  bool dynacast = true;
};

// What the room reports while it is joined. The share only needs `disconnected` (and the end
// of the stream, which follows it or a close); the others pass through for whoever cares.
struct RoomEvent {
  enum class Kind { disconnected, reconnecting, reconnected, local_track_unpublished, other };
  Kind kind = Kind::other;
  // disconnected: the library's reason name (e.g. "SIGNAL_CLOSE"); local_track_unpublished: the sid.
  std::string detail;
};

// The room's events in order, ending after the disconnect or a close. Any thread may
// produce; one task consumes.
class RoomEventStream {
 public:
  explicit RoomEventStream(std::size_t capacity = 256) : ch_(capacity) {}

  // The next event, or none once the stream has ended (also every time after that).
  // Cancelling the wait loses no event.
  rt::Task<std::optional<RoomEvent>> next() {
    if (ended_) co_return std::nullopt;
    boost::system::error_code ec;
    auto item = co_await ch_.receive(ec);
    // A cancelled wait (a caller racing the stream against a timer) leaves the stream open.
    if (!item && !decltype(ch_)::closed_error(ec)) co_return std::nullopt;
    if (!item || !*item) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(*item);
  }

  // Producer side. `push` never waits (an event that finds the stream full is lost, except
  // the end, which always gets through because it is also the channel's close).
  void push(RoomEvent ev) { ch_.try_send(std::move(ev)); }
  void end() {
    if (!ch_.try_send(std::nullopt)) ch_.close();
  }

 private:
  rt::Channel<std::optional<RoomEvent>> ch_;
  bool ended_ = false;
};

using RoomEvents = std::shared_ptr<RoomEventStream>;

// A native video source: captured pictures pushed here feed every track made on it.
class VideoSource : public VideoSink {
 public:
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// A native sound source with its own play-out queue.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Queues one frame of interleaved 16-bit samples (`samples_per_channel` x channels of the
  // source) from the calling thread and blocks that thread until the source has taken it, which
  // is when its queue has room again: that paces a capture thread to real time. The answer comes
  // to this thread directly, with no task in between. Gives up, answering nothing, once `stop`
  // is set (seen within kPushStopSlice); the frame is then lost. The samples are the caller's
  // again when this returns. One calling thread at a time.
  virtual std::optional<Result<void>> push(const std::int16_t* samples, std::size_t samples_per_channel,
                                           const std::atomic<bool>& stop) = 0;
  // Drops what is queued and not yet played.
  virtual void clear() = 0;
};

// How long a push may wait before it looks at its stop flag again.
inline constexpr std::chrono::milliseconds kPushStopSlice{100};

// A local track made on a source; it keeps its source alive.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual const std::string& name() const = 0;
};

class Room {
 public:
  virtual ~Room() = default;
  // Publishes through the local participant; answers the publication's track id.
  virtual rt::Task<Result<std::string>> publish_video(std::shared_ptr<LocalTrack> track,
                                                      VideoPublishOptions options) = 0;
  virtual rt::Task<Result<std::string>> publish_audio(std::shared_ptr<LocalTrack> track,
                                                      AudioPublishOptions options) = 0;
  virtual rt::Task<Result<void>> unpublish(std::string track_sid) = 0;
  // Leaves the room. The event stream ends afterwards. Safe to call more than once.
  virtual rt::Task<void> close() = 0;
};

struct Connection {
  std::shared_ptr<Room> room;
  RoomEvents events;
};

// The room library as a whole: process-wide, loaded on first use.
class RoomClient {
 public:
  virtual ~RoomClient() = default;
  // Joins the room; the error is the library's own text.
  virtual rt::Task<Result<Connection>> connect(std::string url, std::string token, RoomOptions options) = 0;
  virtual Result<std::shared_ptr<VideoSource>> create_video_source(std::uint32_t width, std::uint32_t height,
                                                                   bool screencast) = 0;
  virtual Result<std::shared_ptr<AudioSource>> create_audio_source(AudioSourceOptions options) = 0;
  virtual Result<std::shared_ptr<LocalTrack>> create_video_track(std::string name,
                                                                 std::shared_ptr<VideoSource> source) = 0;
  virtual Result<std::shared_ptr<LocalTrack>> create_audio_track(std::string name,
                                                                 std::shared_ptr<AudioSource> source) = 0;
};

}  // namespace palvorn::room
