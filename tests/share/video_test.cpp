#include "share/video.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

namespace palvorn::share {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of every pushed frame.
struct Recorded {
  std::uint32_t width, height;
  std::int64_t timestamp_us;
  std::vector<std::uint8_t> y, u, v;
};
class RecordingSink : public room::VideoSink {
 public:
  void push_i420(const room::I420Frame& f) override {
    Recorded r{f.width, f.height, f.timestamp_us, {}, {}, {}};
    for (std::uint32_t row = 0; row < f.height; ++row)
      r.y.insert(r.y.end(), f.y + row * f.stride_y, f.y + row * f.stride_y + f.width);
    for (std::uint32_t row = 0; row < f.height / 2; ++row) {
      r.u.insert(r.u.end(), f.u + row * f.stride_u, f.u + row * f.stride_u + f.width / 2);
      r.v.insert(r.v.end(), f.v + row * f.stride_v, f.v + row * f.stride_v + f.width / 2);
    }
    std::lock_guard lock(mu);
    frames.push_back(std::move(r));
  }
  std::vector<Recorded> snapshot() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::mutex mu;
  std::vector<Recorded> frames;
};

BgraImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  BgraImage img{w, h, {}};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
    img.pixels.insert(img.pixels.end(), {b, g, r, 255});
  return img;
}

TEST(FitSize, Examples) {
  struct Case {
    std::uint32_t w, h, mw, mh, ew, eh;
  } cases[] = {
      {1920, 1080, 1280, 720, 1280, 720},
      {3440, 1440, 1920, 1080, 1920, 804},
      {1366, 768, 1280, 720, 1280, 720},
      {801, 601, 400, 400, 400, 300},
      {640, 480, 1920, 1080, 640, 480},
      {1921, 1081, 0, 720, 1920, 1080},
      {1919, 1079, 1920, 1080, 1918, 1078},
      {1000, 1, 1920, 1080, 1000, 2},
      {1, 1, 0, 0, 2, 2},
      {5, 5, 3, 3, 2, 2},
      {4294967295u, 3, 0, 0, 4294967294u, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_size(c.w, c.h, c.mw, c.mh), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh;
}

TEST(MinUpdateInterval, AboutHalfTheFramePeriod) {
  std::pair<std::uint32_t, int> cases[] = {{5, 100}, {10, 50}, {15, 33}, {24, 20},  {30, 16},
                                           {60, 8},  {0, 500}, {1, 500}, {1000, 1}, {5000, 1}};
  for (auto [fps, ms] : cases) EXPECT_EQ(min_update_interval(fps), std::chrono::milliseconds(ms)) << fps;
}

class Handler : public ::testing::Test {
 protected:
  FrameHandler make(CaptureLimits limits) { return FrameHandler(sink, slot, limits, t0); }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<LastFrameSlot> slot = std::make_shared<LastFrameSlot>();
  Clock::time_point t0 = Clock::now();
};

TEST_F(Handler, RateGateWithSlackAndDegenerateFramesResetIt) {
  auto h = make({0, 0, 60});
  auto img = solid(32, 32, 0, 0, 0);
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 10ms).ok());
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 23ms).ok());  // 13 ms: dropped
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 24ms).ok());  // 14 ms: accepted
  EXPECT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[1].timestamp_us, 24000);

  // A 1-pixel-wide frame is not pushed but still counts for the gate.
  auto thin = solid(1, 32, 0, 0, 0);
  ASSERT_TRUE(h.handle_captured_frame(view_of(thin), t0 + 40ms).ok());
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 50ms).ok());  // 10 ms after the thin one
  EXPECT_EQ(sink->frames.size(), 2u);
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 60ms).ok());
  EXPECT_EQ(sink->frames.size(), 3u);
}

TEST_F(Handler, OddFramesAreCroppedToEvenAndConvertedToI420) {
  // Red everywhere but the last column and row, which are white and must not show.
  auto img = solid(1919, 1081, 0, 0, 0xFF);
  for (std::uint32_t y = 0; y < 1081; ++y)
    for (std::uint32_t x = 0; x < 1919; ++x)
      if (x == 1918 || y == 1080) std::fill_n(&img.pixels[(y * 1919 + x) * 4], 3, 0xFF);
  auto h = make({0, 0, 30});
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 1500us).ok());
  ASSERT_EQ(sink->frames.size(), 1u);
  const auto& f = sink->frames[0];
  EXPECT_EQ(f.width, 1918u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.timestamp_us, 1500);
  // BT.601 studio range red: Y 82, U 90, V 240.
  for (auto y : f.y) ASSERT_NEAR(y, 82, 1);
  for (auto u : f.u) ASSERT_NEAR(u, 90, 1);
  for (auto v : f.v) ASSERT_NEAR(v, 240, 1);
}

TEST_F(Handler, PaddedRowsGiveByteIdenticalOutput) {
  // Noise pixels, so a misread row or column changes the output; the padding holds other noise
  // that must never show. Odd sizes crop, and a limit takes the scaler path too.
  struct Case {
    std::uint32_t w, h, pad;
    CaptureLimits limits;
  } cases[] = {{34, 32, 16, {0, 0, 30}},
               {35, 33, 4, {0, 0, 30}},
               {1919, 1081, 256, {0, 0, 30}},
               {1920, 1080, 64, {1280, 720, 30}},
               {333, 211, 12, {100, 100, 30}}};
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " pad " + std::to_string(c.pad));
    const std::size_t row = std::size_t{c.w} * 4, stride = row + c.pad;
    std::vector<std::uint8_t> packed(row * c.h), padded(stride * c.h);
    for (auto& b : padded) b = noise();
    for (std::uint32_t y = 0; y < c.h; ++y) std::copy_n(&padded[y * stride], row, &packed[y * row]);

    auto packed_sink = std::make_shared<RecordingSink>();
    auto padded_sink = std::make_shared<RecordingSink>();
    FrameHandler a(packed_sink, std::make_shared<LastFrameSlot>(), c.limits, t0);
    FrameHandler b(padded_sink, std::make_shared<LastFrameSlot>(), c.limits, t0);
    ASSERT_TRUE(
        a.handle_captured_frame(BgraView{packed.data(), c.w, c.h, static_cast<std::uint32_t>(row)}, t0).ok());
    ASSERT_TRUE(
        b.handle_captured_frame(BgraView{padded.data(), c.w, c.h, static_cast<std::uint32_t>(stride)}, t0)
            .ok());
    ASSERT_EQ(packed_sink->frames.size(), 1u);
    ASSERT_EQ(padded_sink->frames.size(), 1u);
    const auto &p = packed_sink->frames[0], &q = padded_sink->frames[0];
    EXPECT_EQ(q.width, p.width);
    EXPECT_EQ(q.height, p.height);
    EXPECT_TRUE(q.y == p.y && q.u == p.u && q.v == p.v);
  }
}

TEST_F(Handler, ScaledToTheLimitsWithTheSameColour) {
  auto img = solid(1920, 1080, 0xFF, 0xFF, 0xFF);
  auto h = make({1280, 720, 30});
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0).ok());
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0].width, 1280u);
  EXPECT_EQ(sink->frames[0].height, 720u);
  EXPECT_EQ(sink->frames[0].u.size(), 640u * 360u);
  for (auto y : sink->frames[0].y) ASSERT_NEAR(y, 235, 1);
}

// The room library ends the process on a side below its floor: pictures that small are dropped
// like degenerate ones (the gate still reset, the last good picture kept for the repeats), and
// tiny limits give pictures of the floor's size, never smaller.
TEST_F(Handler, NothingBelowTheRoomLibrarysFloorIsPushed) {
  constexpr std::uint32_t F = room::kMinVideoSide;
  auto h = make({0, 0, 60});
  auto good = solid(320, 180, 0, 0, 0xFF);
  ASSERT_TRUE(h.handle_captured_frame(view_of(good), t0).ok());
  ASSERT_EQ(sink->frames.size(), 1u);
  auto kept = slot->picture;
  struct Size {
    std::uint32_t w, h;
  } tiny[] = {{1, 1}, {2, 2}, {3, 40}, {40, 3}, {F - 1, 400}, {F + 1, F - 1}};
  auto t = t0;
  for (auto c : tiny) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    t += 100ms;
    auto img = solid(c.w, c.h, 0, 0, 0);
    ASSERT_TRUE(h.handle_captured_frame(view_of(img), t).ok());
    EXPECT_EQ(sink->frames.size(), 1u);
    EXPECT_EQ(slot->picture, kept);
    // The dropped picture still counted for the gate.
    ASSERT_TRUE(h.handle_captured_frame(view_of(good), t + 10ms).ok());
    EXPECT_EQ(sink->frames.size(), 1u);
  }
  EXPECT_TRUE(repeat_last_frame_once(*slot, *sink, t0, t + 2s));
  EXPECT_EQ(sink->frames.back().width, 320u);

  // Growing again shares the new picture; an odd side one above the floor crops to it.
  auto grown = solid(F + 1, 50, 0, 0, 0);
  ASSERT_TRUE(h.handle_captured_frame(view_of(grown), t + 3s).ok());
  EXPECT_EQ(sink->frames.back().width, F);
  EXPECT_EQ(sink->frames.back().height, 50u);

  // Limits far below the floor: the picture is scaled to the floor, not below it.
  for (auto limits : {CaptureLimits{1, 1, 30}, CaptureLimits{1, 800, 30}, CaptureLimits{1280, 1, 30}}) {
    auto other = std::make_shared<RecordingSink>();
    FrameHandler small(other, std::make_shared<LastFrameSlot>(), limits, t0);
    ASSERT_TRUE(small.handle_captured_frame(view_of(good), t0).ok());
    ASSERT_EQ(other->frames.size(), 1u);
    EXPECT_TRUE(room::video_size_accepted(other->frames[0].width, other->frames[0].height))
        << other->frames[0].width << "x" << other->frames[0].height;
    EXPECT_LE(other->frames[0].width, 320u);
  }
}

// Takes the pushed planes' addresses only, like the room library, which copies them before
// the push returns.
class AddressSink : public room::VideoSink {
 public:
  void push_i420(const room::I420Frame& f) override { planes.insert(f.y); }
  std::set<const std::uint8_t*> planes;
};

// Each captured frame is converted into memory the process already has: a fresh picture per
// frame can cost the kernel a page fault and a zeroed page for every 4 KiB written (about 760
// for a 1080p picture; the client sharing 1080p was seen taking ~360 a frame), as much again as
// the conversion itself. Whether freed memory goes back to the kernel is the allocator's
// choice; here large blocks get mappings of their own, so a fresh picture is always new pages.
TEST(HandlerMemory, FramesReuseTheirPicturesAndTouchNoNewPages) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator takes no allocator settings and faults in its own shadow pages";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 1 << 20), 1);
  for (const CaptureLimits limits : {CaptureLimits{0, 0, 30}, CaptureLimits{1280, 720, 30}}) {
    SCOPED_TRACE(limits.max_width ? "scaled" : "full size");
    long faults = -1;
    std::size_t pictures = 0;
    std::thread([&] {
      auto sink = std::make_shared<AddressSink>();
      FrameHandler h(sink, std::make_shared<LastFrameSlot>(), limits, Clock::now());
      auto img = solid(1920, 1080, 10, 200, 30);
      auto t = Clock::now();
      auto frame = [&] { (void)h.handle_captured_frame(view_of(img), t += 40ms); };
      for (int i = 0; i < 3; ++i) frame();
      rusage before{}, after{};
      ::getrusage(RUSAGE_THREAD, &before);
      for (int i = 0; i < 20; ++i) frame();
      ::getrusage(RUSAGE_THREAD, &after);
      faults = after.ru_minflt - before.ru_minflt;
      pictures = sink->planes.size();
    }).join();
    // Fewer than one picture's pages over twenty frames; two pictures take turns.
    EXPECT_LT(faults, 1920 * 1080 / 4096) << "page faults over 20 frames";
    EXPECT_LE(pictures, 2u);
  }
}

TEST(RoomVideoSize, RaisesEachSideToTheFloorAndKeepsLargerOnes) {
  constexpr std::uint32_t F = room::kMinVideoSide;
  using S = std::pair<std::uint32_t, std::uint32_t>;
  const std::pair<S, S> cases[] = {{{2, 2}, {F, F}},     {{4, 2}, {F, F}}, {{1280, 2}, {1280, F}},
                                   {{2, 800}, {F, 800}}, {{F, F}, {F, F}}, {{1280, 720}, {1280, 720}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(room_video_size(in), out) << in.first << "x" << in.second;
}

TEST_F(Handler, RepeatsTheLastFrameAfterAWholeSecondOfSilence) {
  auto h = make({0, 0, 30});
  auto img = solid(32, 32, 0, 0, 0);
  EXPECT_FALSE(repeat_last_frame_once(*slot, *sink, t0, t0 + 5s));  // nothing yet
  ASSERT_TRUE(h.handle_captured_frame(view_of(img), t0 + 1s).ok());
  EXPECT_FALSE(repeat_last_frame_once(*slot, *sink, t0, t0 + 1999ms));
  EXPECT_TRUE(repeat_last_frame_once(*slot, *sink, t0, t0 + 2s));
  EXPECT_FALSE(repeat_last_frame_once(*slot, *sink, t0, t0 + 2500ms));  // counted from the repeat
  EXPECT_TRUE(repeat_last_frame_once(*slot, *sink, t0, t0 + 3s));
  ASSERT_EQ(sink->frames.size(), 3u);
  // On the captured frames' clock, so a repeat never carries an earlier time than the frame it repeats.
  EXPECT_EQ(sink->frames[0].timestamp_us, 1000000);
  EXPECT_EQ(sink->frames[1].timestamp_us, 2000000);
  EXPECT_EQ(sink->frames[2].timestamp_us, 3000000);
  EXPECT_EQ(sink->frames[2].y, sink->frames[0].y);
}

// A display target that serves scripted polls; after the script, it reports no change.
class ScriptedSource : public FrameSource {
 public:
  explicit ScriptedSource(std::deque<Result<Poll>> script) : script_(std::move(script)) {}
  Result<Poll> poll(BgraView& out) override {
    ++polls;
    if (script_.empty()) return Poll::unchanged;
    auto r = std::move(script_.front());
    script_.pop_front();
    if (r.ok() && r.value() == Poll::frame) out = view_of(image_);
    return r;
  }
  std::atomic<int> polls{0};

 private:
  std::deque<Result<Poll>> script_;
  BgraImage image_ = solid(48, 32, 0, 0xFF, 0);
};

// Waits until `done` holds; the bound catches a state that never comes, the capture threads keep
// their own pace on a loaded machine.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FakeCapturePort : public CapturePort {
 public:
  bool supported() override { return true; }
  bool window_capturable(std::int64_t w) override { return w == 7; }
  Result<std::size_t> monitor_count() override {
    if (enumeration_error) return Error{"display gone"};
    return std::size_t{2};
  }
  Result<std::unique_ptr<FrameSource>> open(const SourceTarget& target) override {
    opened_on = std::this_thread::get_id();
    std::this_thread::sleep_for(open_delay);
    if (open_throws) throw std::runtime_error("display exploded");
    if (open_error) return Error{"cannot open"};
    return std::unique_ptr<FrameSource>(std::make_unique<ScriptedSource>(script));
  }
  bool enumeration_error = false, open_error = false, open_throws = false;
  std::chrono::milliseconds open_delay{0};  // a display slow to open, as on a busy machine
  std::deque<Result<FrameSource::Poll>> script;
  std::thread::id opened_on;
};

TEST(StartVideoCapture, RefusalsComeBeforeAnyThread) {
  auto port = std::make_shared<FakeCapturePort>();
  auto sink = std::make_shared<RecordingSink>();
  struct Case {
    SourceTarget target;
    const char* error;
  } cases[] = {
      {WindowTarget{8}, "window_gone"},
      {ScreenTarget{2}, "Failed to find the specified monitor."},
  };
  for (const auto& c : cases) {
    auto r = start_video_capture(port, c.target, sink, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  port->enumeration_error = true;
  auto r = start_video_capture(port, ScreenTarget{0}, sink, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "A Windows API call failed: display gone");
  port->open_error = true;
  r = start_video_capture(port, WindowTarget{7}, sink, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot open");
  EXPECT_NE(port->opened_on, std::this_thread::get_id());  // opened on the capture thread
  EXPECT_TRUE(sink->frames.empty());
}

TEST(StartVideoCapture, FramesFlowUntilStoppedAndStopIsIdempotent) {
  auto port = std::make_shared<FakeCapturePort>();
  port->script = {FrameSource::Poll::frame};
  auto sink = std::make_shared<RecordingSink>();
  const auto before = Clock::now();
  auto handle = start_video_capture(port, ScreenTarget{1}, sink, {0, 0, 30});
  ASSERT_TRUE(handle.ok()) << handle.error();
  auto& h = *handle.value();
  std::vector<Recorded> frames;
  ASSERT_TRUE(wait_until([&] { return !(frames = sink->snapshot()).empty(); }));
  const auto seen = Clock::now();
  EXPECT_EQ(frames[0].width, 48u);
  EXPECT_EQ(frames[0].height, 32u);
  // Counted from the capture's start, which came after `before`: never more than the time seen.
  EXPECT_GE(frames[0].timestamp_us, 0);
  EXPECT_LE(frames[0].timestamp_us,
            std::chrono::duration_cast<std::chrono::microseconds>(seen - before).count());
  EXPECT_FALSE(h.capture_ended());
  EXPECT_FALSE(h.closed());
  h.stop();
  EXPECT_TRUE(h.capture_ended());
  h.stop();
  EXPECT_FALSE(h.closed());
}

TEST(StartVideoCapture, ClosedTargetEndsTheThreadAndSetsTheFlag) {
  auto port = std::make_shared<FakeCapturePort>();
  port->script = {FrameSource::Poll::unchanged, FrameSource::Poll::closed};
  auto handle = start_video_capture(port, WindowTarget{7}, std::make_shared<RecordingSink>(), {0, 0, 60});
  ASSERT_TRUE(handle.ok());
  auto& h = *handle.value();
  EXPECT_TRUE(wait_until([&] { return h.capture_ended(); }));
  EXPECT_TRUE(h.closed());
}

TEST(StartVideoCapture, DisplayErrorEndsTheCaptureWithoutClosed) {
  auto port = std::make_shared<FakeCapturePort>();
  port->script = {Result<FrameSource::Poll>(Error{"lost"})};
  auto handle = start_video_capture(port, WindowTarget{7}, std::make_shared<RecordingSink>(), {0, 0, 60});
  ASSERT_TRUE(handle.ok());
  auto& h = *handle.value();
  EXPECT_TRUE(wait_until([&] { return h.capture_ended(); }));
  EXPECT_FALSE(h.closed());
}

// A sink whose pushes throw, as an allocation failure in the room client would.
class ThrowingSink : public room::VideoSink {
 public:
  void push_i420(const room::I420Frame&) override {
    ++pushes;
    throw std::bad_alloc();
  }
  std::atomic<int> pushes{0};
};

TEST(StartVideoCapture, ExceptionsStayInsideTheCaptureAndRepeatThreads) {
  auto port = std::make_shared<FakeCapturePort>();
  port->open_throws = true;
  auto r = start_video_capture(port, WindowTarget{7}, std::make_shared<RecordingSink>(), {0, 0, 30});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "display exploded");

  // After the start the capture just ends, as on a handler error.
  port->open_throws = false;
  port->script = {FrameSource::Poll::frame};
  auto sink = std::make_shared<ThrowingSink>();
  auto handle = start_video_capture(port, WindowTarget{7}, sink, {0, 0, 30});
  ASSERT_TRUE(handle.ok());
  auto& h = *handle.value();
  EXPECT_TRUE(wait_until([&] { return h.capture_ended(); }));
  EXPECT_FALSE(h.closed());
  EXPECT_EQ(sink->pushes.load(), 1);

  // The repeat thread loses the failed repeat and keeps going.
  auto slot = std::make_shared<LastFrameSlot>();
  slot->picture = std::make_shared<I420Picture>(I420Picture::allocate(2, 2));
  slot->last_sent = Clock::now() - 10s;
  auto stop = std::make_shared<RepeatStop>();
  std::thread repeat(repeat_last_frame_loop, stop, slot, sink, Clock::now());
  const bool repeated = wait_until([&] { return sink->pushes.load() >= 3; });
  stop->request();
  repeat.join();
  EXPECT_TRUE(repeated) << sink->pushes.load();
}

// Also when the display took longer than the repeat interval to open: the repeats, started after
// it, still carry later times than the frame they repeat.
class SilentTarget : public testing::TestWithParam<std::chrono::milliseconds> {};
INSTANTIATE_TEST_SUITE_P(OpenDelay, SilentTarget, testing::Values(0ms, 1500ms));

TEST_P(SilentTarget, GetsItsFrameRepeatedAboutEverySecond) {
  auto port = std::make_shared<FakeCapturePort>();
  port->script = {FrameSource::Poll::frame};
  port->open_delay = GetParam();
  auto sink = std::make_shared<RecordingSink>();
  {
    auto handle = start_video_capture(port, WindowTarget{7}, sink, {0, 0, 30});
    ASSERT_TRUE(handle.ok());
    // The first push, then repeats: they keep coming.
    ASSERT_TRUE(wait_until([&] { return sink->snapshot().size() >= 3; }));
  }  // dropping the handle stops the capture
  auto frames = sink->snapshot();
  // A repeat only after a whole second of silence (four 250 ms turns), read from the repeats'
  // own times, which a slow machine cannot squeeze: no two repeats less than a second apart.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].timestamp_us, frames[i - 1].timestamp_us);
    if (i >= 2) {
      EXPECT_GE(frames[i].timestamp_us - frames[i - 1].timestamp_us, 1000000) << i;
    }
    EXPECT_EQ(frames[i].y, frames[0].y);
  }
  std::this_thread::sleep_for(1500ms);
  // The stop waited for the repeat thread: nothing more reaches the source, which a switch
  // hands to the next capture.
  EXPECT_EQ(sink->snapshot().size(), frames.size());
}

// A display reports a change once and then nothing more: its picture must be sent, not grabbed
// while the rate gate is still shut and lost (the repeat thread would then resend the picture
// before it, for as long as nothing else changed). Polls are never made before the gate opens.
TEST(StartVideoCapture, AChangeRightAfterAFrameIsSentNotLost) {
  auto port = std::make_shared<FakeCapturePort>();
  port->script = {FrameSource::Poll::frame, FrameSource::Poll::frame};
  auto sink = std::make_shared<RecordingSink>();
  const auto before = Clock::now();
  auto handle = start_video_capture(port, ScreenTarget{0}, sink, {0, 0, 30});
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_TRUE(wait_until([&] { return sink->snapshot().size() >= 2; }));
  handle.value()->stop();
  const auto stopped = Clock::now();
  const auto frames = sink->snapshot();
  // A repeat comes a second after the first frame at the soonest, whose time counts from the
  // capture's start, after `before`. A stop within that second leaves the two sent pictures
  // alone; a machine too slow for that may have let a repeat in, and then this says nothing.
  const auto first_at = before + std::chrono::microseconds(frames[0].timestamp_us);
  if (stopped >= first_at + 1s) GTEST_SKIP() << "the stop came a second or more after the first frame";
  ASSERT_EQ(frames.size(), 2u);
  // A frame period apart at least: the gate still holds the rate.
  EXPECT_GE(frames[1].timestamp_us - frames[0].timestamp_us, 33333 - 3000);
}

// Content that changes all the time, each grab taking most of the poll interval (as a 1080p
// grab and conversion do): a 30 fps share gets about 30 frames a second, and every grab is a
// frame sent. Waiting the interval after each grab spaced the polls by grab + interval (28 ms
// here), the gate shut every other one out, and the share ran at 18 fps grabbing twice that.
TEST(StartVideoCapture, ChangingContentGetsItsFrameRateAndNoGrabIsWasted) {
  class SlowSource : public FrameSource {
   public:
    explicit SlowSource(std::shared_ptr<std::vector<Clock::time_point>> starts)
        : starts_(std::move(starts)) {}
    Result<Poll> poll(BgraView& out) override {
      starts_->push_back(Clock::now());
      std::this_thread::sleep_for(12ms);
      out = view_of(image_);
      return Poll::frame;
    }

   private:
    std::shared_ptr<std::vector<Clock::time_point>> starts_;
    BgraImage image_ = solid(64, 48, 0, 0, 0xFF);
  };
  class SlowPort : public FakeCapturePort {
   public:
    Result<std::unique_ptr<FrameSource>> open(const SourceTarget&) override {
      return std::unique_ptr<FrameSource>(std::make_unique<SlowSource>(starts));
    }
    std::shared_ptr<std::vector<Clock::time_point>> starts =
        std::make_shared<std::vector<Clock::time_point>>();
  };
  auto port = std::make_shared<SlowPort>();
  auto sink = std::make_shared<RecordingSink>();
  {
    auto handle = start_video_capture(port, ScreenTarget{0}, sink, {0, 0, 30});
    ASSERT_TRUE(handle.ok()) << handle.error();
    // The rate itself is the share benchmark's to measure; here frames keep coming.
    ASSERT_TRUE(wait_until([&] { return sink->snapshot().size() >= 30; }));
  }  // stopped: the poll times are the capture thread's no more
  const auto polls = port->starts->size();
  const auto frames = sink->snapshot();
  // Never more than the gate lets by: a frame period apart at least, by the frames' own times.
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i].timestamp_us - frames[i - 1].timestamp_us, 33333 - 3000) << i;
  EXPECT_LE(polls, frames.size() + 2) << "grabs that were not sent";
}

}  // namespace
}  // namespace palvorn::share
