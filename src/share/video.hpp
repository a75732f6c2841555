#pragma once
// Video capture of a screen or a window into the share's video source: the size rule, the
// per-frame pipeline (rate gate, even crop, I420 conversion, scaling, timestamps), the
// repeat of the last frame while nothing changes, and the capture thread's life cycle.
// The display itself is reached through CapturePort; the X11 layer implements it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "room/video_source.hpp"
#include "share/source_target.hpp"
#include "share/thumbs.hpp"
#include "util/result.hpp"

namespace palvorn::share {

using Clock = std::chrono::steady_clock;

struct CaptureLimits {
  std::uint32_t max_width = 0;   // 0: no limit
  std::uint32_t max_height = 0;  // 0: no limit
  std::uint32_t fps = 30;        // 0 counts as 1
};

// Even size no larger than the limits (both must be non-zero to apply), never enlarged, at least 2.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                 std::uint32_t max_h);

// What reaches the room library for a fitted size: each side raised to the smallest the library
// takes (room::kMinVideoSide). The page is still told the fitted size.
std::pair<std::uint32_t, std::uint32_t> room_video_size(std::pair<std::uint32_t, std::uint32_t> fitted);

// About half the frame period, at least 1 ms: how often the display is asked for a new picture.
std::chrono::milliseconds min_update_interval(std::uint32_t fps);

// An owned I420 picture of even size; U and V are half width and half height. One block, left
// uninitialised: every byte is written by the conversion or the scaler.
struct I420Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<std::uint8_t[]> data;
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;

  static I420Picture allocate(std::uint32_t w, std::uint32_t h);
  room::I420Frame frame(std::int64_t timestamp_us) const;
};

// The last frame pushed, shared by the frame handler and the repeat thread.
struct LastFrameSlot {
  std::mutex mu;
  // Absent until the first push. Only the frame handler writes into it, and only once the slot
  // has let go of it.
  std::shared_ptr<I420Picture> picture;
  Clock::time_point last_sent{};
};

// Turns captured BGRA frames into pushed I420 frames. One frame at a time (the capture thread
// holds the handler's mutex around each call).
class FrameHandler {
 public:
  FrameHandler(std::shared_ptr<room::VideoSink> sink, std::shared_ptr<LastFrameSlot> slot,
               CaptureLimits limits, Clock::time_point start);

  // `now`: when the picture was taken (for a polled display, when it was asked for). Never fails
  // on this platform's memory frames; the result stays for a display layer whose frame access
  // can fail.
  Result<void> handle_captured_frame(const BgraView& frame, Clock::time_point now);
  // When the rate gate opens for the next frame (the distant past before the first).
  Clock::time_point next_due() const;

 private:
  std::shared_ptr<room::VideoSink> sink_;
  std::shared_ptr<LastFrameSlot> slot_;
  CaptureLimits limits_;
  Clock::time_point start_;
  Clock::duration period() const;
  std::optional<Clock::time_point> last_accepted_;
  // Pictures kept from frame to frame, so a frame is converted into memory the process already
  // has instead of fresh pages: the one pushed before the slot's (the next frame's, unless
  // something still holds it) and the full-size one a scaled frame passes through.
  std::shared_ptr<I420Picture> spare_;
  I420Picture full_;
};

// One turn of the repeat thread: re-sends the slot's frame when a whole second has passed since
// the last push, stamped with microseconds since `start`, the capture's start. True when it pushed.
bool repeat_last_frame_once(LastFrameSlot& slot, room::VideoSink& sink, Clock::time_point start,
                            Clock::time_point now);

// Tells the repeat thread to end, waking it at once rather than at its next turn.
class RepeatStop {
 public:
  void request() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    wake_.notify_all();
  }
  // Waits up to `turn`; true once a stop was requested.
  bool wait_turn(std::chrono::steady_clock::duration turn) {
    std::unique_lock lock(mu_);
    return wake_.wait_for(lock, turn, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// Body of the thread "share-video-repeat": a turn every 250 ms until `stop` is requested. Its
// repeats count from the capture's `start`, as the captured frames do: counted from the thread's
// own later start, a repeat could carry an earlier time than the frame before it.
void repeat_last_frame_loop(std::shared_ptr<RepeatStop> stop, std::shared_ptr<LastFrameSlot> slot,
                            std::shared_ptr<room::VideoSink> sink, Clock::time_point start);

// One open capture target on the display; used only on the capture thread.
class FrameSource {
 public:
  enum class Poll { unchanged, frame, closed };
  virtual ~FrameSource() = default;
  // Checks for a change since the last call. On `frame`, `out` holds the new picture until the
  // next call. `closed` means the window or monitor went away for good. An error ends the capture.
  virtual Result<Poll> poll(BgraView& out) = 0;
};

// The display as the capture sees it.
class CapturePort {
 public:
  virtual ~CapturePort() = default;
  // Whether native capture is available at all (computed once by the implementation).
  virtual bool supported() = 0;
  // Whether a window may be captured: visible (shown or minimized), not a tool, utility, menu or
  // splash window. The same test the listing applies.
  virtual bool window_capturable(std::int64_t window) = 0;
  // How many monitors the display has now; an error carries the system's text.
  virtual Result<std::size_t> monitor_count() = 0;
  // Opens a target; called on the capture thread, which then polls it.
  virtual Result<std::unique_ptr<FrameSource>> open(const SourceTarget& target) = 0;
};

// One running capture. Stopping is idempotent; destroying the handle stops it.
class CaptureHandle {
 public:
  struct Running;
  CaptureHandle(std::shared_ptr<RepeatStop> repeat_stop, std::shared_ptr<std::atomic<bool>> closed,
                std::shared_ptr<Running> running);
  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // Set when the captured window was destroyed or withdrawn, or the monitor disappeared.
  bool closed() const { return closed_->load(); }
  // True once the capture thread has ended (by itself or stopped).
  bool capture_ended() const;

  // Ends both threads and waits for them: once it returns, nothing of this capture reaches the
  // video source any more (a switch reuses the source for the next one).
  void stop();

 private:
  const std::shared_ptr<RepeatStop> repeat_stop_;
  const std::shared_ptr<std::atomic<bool>> closed_;
  const std::shared_ptr<Running> running_;
};

// Starts capturing `target` into `sink`. Errors: "window_gone", "Failed to find the specified
// monitor.", "A Windows API call failed: ..." (monitor enumeration), or the display's text.
Result<std::unique_ptr<CaptureHandle>> start_video_capture(std::shared_ptr<CapturePort> port,
                                                           const SourceTarget& target,
                                                           std::shared_ptr<room::VideoSink> sink,
                                                           CaptureLimits limits);
inline void stop_video_capture(CaptureHandle& handle) { handle.stop(); }

}  // namespace palvorn::share
