#include "share/video.hpp"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <system_error>

#include "share/errors.hpp"

namespace palvorn::share {

using namespace std::chrono_literals;

namespace {

constexpr auto kRateSlack = 3ms;
constexpr auto kRepeatTurn = 250ms;
constexpr auto kRepeatAfter = 1s;

std::uint32_t even_side(double v) {
  double r = std::round(v);
  if (!(r > 0)) r = 0;  // also NaN
  if (r > 4294967295.0) r = 4294967295.0;
  auto side = static_cast<std::uint32_t>(r) & ~std::uint32_t{1};
  return std::max<std::uint32_t>(side, 2);
}

std::int64_t micros_since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

// `kept` when nothing else holds it any more and it has the size, otherwise a new picture.
std::shared_ptr<I420Picture> reuse_or_allocate(std::shared_ptr<I420Picture>& kept, std::uint32_t w,
                                               std::uint32_t h) {
  if (kept && kept.use_count() == 1 && kept->width == w && kept->height == h) return std::move(kept);
  kept.reset();
  return std::make_shared<I420Picture>(I420Picture::allocate(w, h));
}

void name_this_thread(const char* name) {
  // Linux keeps at most 15 characters of a thread's name.
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                 std::uint32_t max_h) {
  double w2 = std::max<std::uint32_t>(w, 2);
  double h2 = std::max<std::uint32_t>(h, 2);
  double scale = 1.0;
  if (max_w != 0 && max_h != 0) scale = std::min({max_w / w2, max_h / h2, 1.0});
  return {even_side(w2 * scale), even_side(h2 * scale)};
}

std::pair<std::uint32_t, std::uint32_t> room_video_size(std::pair<std::uint32_t, std::uint32_t> fitted) {
  static_assert(room::kMinVideoSide % 2 == 0, "sides stay even");
  return {std::max(fitted.first, room::kMinVideoSide), std::max(fitted.second, room::kMinVideoSide)};
}

std::chrono::milliseconds min_update_interval(std::uint32_t fps) {
  std::uint32_t f = std::max<std::uint32_t>(fps, 1);
  std::uint32_t p = 1000 / f;
  return std::chrono::milliseconds(std::max<std::uint32_t>(p / 2, 1));
}

I420Picture I420Picture::allocate(std::uint32_t w, std::uint32_t h) {
  I420Picture p;
  p.width = w;
  p.height = h;
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  const std::size_t chroma = static_cast<std::size_t>(w / 2) * (h / 2);
  p.data = std::make_unique_for_overwrite<std::uint8_t[]>(luma + 2 * chroma);
  p.y = p.data.get();
  p.u = p.y + luma;
  p.v = p.u + chroma;
  return p;
}

room::I420Frame I420Picture::frame(std::int64_t timestamp_us) const {
  room::I420Frame f;
  f.y = y;
  f.u = u;
  f.v = v;
  f.stride_y = width;
  f.stride_u = width / 2;
  f.stride_v = width / 2;
  f.width = width;
  f.height = height;
  f.timestamp_us = timestamp_us;
  return f;
}

FrameHandler::FrameHandler(std::shared_ptr<room::VideoSink> sink, std::shared_ptr<LastFrameSlot> slot,
                           CaptureLimits limits, Clock::time_point start)
    : sink_(std::move(sink)), slot_(std::move(slot)), limits_(limits), start_(start) {}

Clock::duration FrameHandler::period() const {
  return std::chrono::round<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / static_cast<double>(std::max<std::uint32_t>(limits_.fps, 1))));
}

Clock::time_point FrameHandler::next_due() const {
  return last_accepted_ ? *last_accepted_ + period() : Clock::time_point::min();
}

Result<void> FrameHandler::handle_captured_frame(const BgraView& frame, Clock::time_point now) {
  if (last_accepted_) {
    auto elapsed = now > *last_accepted_ ? now - *last_accepted_ : Clock::duration::zero();
    if (elapsed + kRateSlack < period()) return {};
  }
  // Counted as accepted before the size test, so a degenerate frame still resets the gate.
  last_accepted_ = now;
  // A picture the room library cannot take (a window shrunk to almost nothing) is dropped the
  // same way; the repeat thread keeps sending the last good one until a usable one comes.
  if (!room::video_size_accepted(frame.width & ~1u, frame.height & ~1u) || frame.data == nullptr) return {};

  // The last column and row of an odd-sized frame are left out so chroma is exactly half size.
  // The converter reads the display's rows through their stride: padded rows need no copy.
  const std::uint32_t ew = frame.width & ~1u;
  const std::uint32_t eh = frame.height & ~1u;
  // Never below the library's floor, however small the limits; the picture is at least that big.
  const auto [tw, th] = room_video_size(fit_size(ew, eh, limits_.max_width, limits_.max_height));
  const bool scaled = tw != ew || th != eh;
  auto picture = reuse_or_allocate(spare_, tw, th);
  I420Picture* converted = picture.get();
  if (scaled) {
    if (full_.width != ew || full_.height != eh) full_ = I420Picture::allocate(ew, eh);
    converted = &full_;
  }
  libyuv::ARGBToI420(frame.data, static_cast<int>(frame.stride), converted->y, static_cast<int>(ew),
                     converted->u, static_cast<int>(ew / 2), converted->v, static_cast<int>(ew / 2),
                     static_cast<int>(ew), static_cast<int>(eh));
  if (scaled)
    libyuv::I420Scale(full_.y, static_cast<int>(ew), full_.u, static_cast<int>(ew / 2), full_.v,
                      static_cast<int>(ew / 2), static_cast<int>(ew), static_cast<int>(eh), picture->y,
                      static_cast<int>(tw), picture->u, static_cast<int>(tw / 2), picture->v,
                      static_cast<int>(tw / 2), static_cast<int>(tw), static_cast<int>(th),
                      libyuv::kFilterBox);

  // The slot stays locked across the push so a repeat never overlaps it. The library copies
  // the planes before the push returns.
  std::lock_guard lock(slot_->mu);
  sink_->push_i420(picture->frame(micros_since(start_, now)));
  spare_ = std::exchange(slot_->picture, std::move(picture));
  slot_->last_sent = now;
  return {};
}

bool repeat_last_frame_once(LastFrameSlot& slot, room::VideoSink& sink, Clock::time_point start,
                            Clock::time_point now) {
  std::lock_guard lock(slot.mu);
  if (!slot.picture || now - slot.last_sent < kRepeatAfter) return false;
  sink.push_i420(slot.picture->frame(micros_since(start, now)));
  slot.last_sent = now;
  return true;
}

void repeat_last_frame_loop(std::shared_ptr<RepeatStop> stop, std::shared_ptr<LastFrameSlot> slot,
                            std::shared_ptr<room::VideoSink> sink, Clock::time_point start) {
  while (!stop->wait_turn(kRepeatTurn)) {
    // A push that throws loses that repeat only; the thread must not take the process down.
    try {
      repeat_last_frame_once(*slot, *sink, start, Clock::now());
    } catch (...) {
    }
  }
}

// The capture thread's control, shared by the handle and the thread.
struct CaptureHandle::Running {
  std::atomic<bool> halt{false};
  std::atomic<bool> finished{false};
  std::mutex handler_mu;
  std::optional<FrameHandler> handler;
  std::shared_ptr<std::atomic<bool>> closed;
  std::mutex wake_mu;
  std::condition_variable wake;
  std::thread thread;
  std::thread repeat;  // "share-video-repeat"; joined by the stop like the capture thread
  std::mutex join_mu;

  void request_halt() {
    {
      std::lock_guard lock(wake_mu);
      halt.store(true);
    }
    wake.notify_all();
  }
};

namespace {

void capture_loop(CaptureHandle::Running* run, CapturePort& port, const SourceTarget& target,
                  std::chrono::milliseconds interval, std::promise<Result<void>>& started, bool& reported);

// Body of the capture thread: open the target, report, then poll it at the minimum update
// interval until halted, closed or failed.
void capture_thread_main(std::shared_ptr<CaptureHandle::Running> run, std::shared_ptr<CapturePort> port,
                         SourceTarget target, std::chrono::milliseconds interval,
                         std::promise<Result<void>> started) {
  bool reported = false;
  // Nothing may escape the thread: a failure before the report fails the start, one after it
  // ends the capture like a handler error (the watch sees the ended thread).
  try {
    capture_loop(run.get(), *port, target, interval, started, reported);
  } catch (const std::exception& e) {
    if (!reported) started.set_value(Error{e.what()});
  } catch (...) {
    if (!reported) started.set_value(Error{"the capture thread failed"});
  }
  run->halt.store(true);
  run->finished.store(true);
}

void capture_loop(CaptureHandle::Running* run, CapturePort& port, const SourceTarget& target,
                  std::chrono::milliseconds interval, std::promise<Result<void>>& started, bool& reported) {
  auto opened = port.open(target);
  if (!opened) {
    reported = true;
    started.set_value(Error{opened.error()});
    return;
  }
  auto source = std::move(opened).value();
  reported = true;
  started.set_value(Result<void>{});

  while (!run->halt.load()) {
    const auto turn = Clock::now();
    BgraView view;
    auto polled = source->poll(view);
    if (!polled) {
      // A display error ends the capture; the watch sees the ended thread.
      run->halt.store(true);
      break;
    }
    if (polled.value() == FrameSource::Poll::closed) {
      run->halt.store(true);
      std::lock_guard lock(run->handler_mu);
      run->closed->store(true);
      break;
    }
    // A polled picture is the screen as it was when it was asked for: its time is the turn's,
    // so the gate measures the schedule and not how long each grab took.
    Clock::time_point due = turn + interval;
    if (polled.value() == FrameSource::Poll::frame && !run->halt.load()) {
      std::lock_guard lock(run->handler_mu);
      if (!run->handler->handle_captured_frame(view, turn)) {
        run->halt.store(true);
        break;
      }
      due = std::max(due, run->handler->next_due());
    }
    // The next poll is due an interval after this one began, and not before the gate opens
    // again: every grab of changing content is then a frame sent, where waiting an interval
    // after each grab and conversion (which take about as long for 1080p) met a shut gate
    // every other time, grabbed for nothing, and let a 30 fps share run at 25. A turn that
    // overran still leaves the display a short rest.
    due = std::max(due, Clock::now() + std::max<Clock::duration>(interval / 4, 1ms));
    std::unique_lock lock(run->wake_mu);
    run->wake.wait_until(lock, due, [&] { return run->halt.load(); });
  }
}

}  // namespace

CaptureHandle::CaptureHandle(std::shared_ptr<RepeatStop> repeat_stop,
                             std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<Running> running)
    : repeat_stop_(std::move(repeat_stop)), closed_(std::move(closed)), running_(std::move(running)) {}

CaptureHandle::~CaptureHandle() { stop(); }

// running_ never changes after construction, so these checks are safe from any thread while
// another one stops the capture.
bool CaptureHandle::capture_ended() const { return !running_ || running_->finished.load(); }

void CaptureHandle::stop() {
  repeat_stop_->request();
  if (!running_) return;
  running_->request_halt();
  // One joiner at a time; a second stop finds the threads joined.
  std::lock_guard lock(running_->join_mu);
  if (running_->thread.joinable()) running_->thread.join();
  if (running_->repeat.joinable()) running_->repeat.join();
}

Result<std::unique_ptr<CaptureHandle>> start_video_capture(std::shared_ptr<CapturePort> port,
                                                           const SourceTarget& target,
                                                           std::shared_ptr<room::VideoSink> sink,
                                                           CaptureLimits limits) {
  auto slot = std::make_shared<LastFrameSlot>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto repeat_stop = std::make_shared<RepeatStop>();
  const auto start = Clock::now();

  if (auto* w = std::get_if<WindowTarget>(&target)) {
    if (!port->window_capturable(w->handle)) return share_error(ShareFault::window_gone);
  } else {
    auto count = port->monitor_count();
    if (!count) return Error{"A Windows API call failed: " + count.error()};
    if (std::get<ScreenTarget>(target).index >= count.value())
      return Error{"Failed to find the specified monitor."};
  }

  auto run = std::make_shared<CaptureHandle::Running>();
  run->closed = closed;
  run->handler.emplace(sink, slot, limits, start);
  std::promise<Result<void>> started;
  auto report = started.get_future();
  try {
    run->thread = std::thread(capture_thread_main, run, port, target, min_update_interval(limits.fps),
                              std::move(started));
  } catch (const std::system_error& e) {
    return Error{e.code().message()};
  }
  auto result = report.get();
  if (!result) {
    run->thread.join();
    return Error{result.error()};
  }

  try {
    run->repeat = std::thread([repeat_stop, slot, sink, start] {
      name_this_thread("share-video-repeat");
      repeat_last_frame_loop(repeat_stop, slot, sink, start);
    });
  } catch (const std::system_error& e) {
    CaptureHandle failed(repeat_stop, closed, run);
    failed.stop();
    return Error{e.code().message()};
  }
  return std::make_unique<CaptureHandle>(repeat_stop, closed, run);
}

}  // namespace palvorn::share
