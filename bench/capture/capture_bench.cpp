// Run inside a display for the listing part, e.g.
//   tests/support/desktop-session.sh build/bench/capture/capture_bench
// Prints each measurement next to its reference from the same run, as a ratio.
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_desktop.hpp"
#include "share/video.hpp"
#ifdef PALVORN_TEST_WINDOW
#include "../../tests/desktop_capture/test_windows.hpp"
#endif

using namespace palvorn;
using Clock = std::chrono::steady_clock;

namespace {

// Median milliseconds per call of `a` and of `b`, measured in alternation after a warm-up so
// that a busy machine slows both alike.
std::pair<double, double> median_ms(int runs, const std::function<void()>& a,
                                    const std::function<void()>& b) {
  a();
  b();
  std::vector<double> ta, tb;
  auto time = [](const std::function<void()>& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < runs; ++i) {
    ta.push_back(time(a));
    tb.push_back(time(b));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

class NullSink : public room::VideoSink {
 public:
  void push_i420(const room::I420Frame& f) override { sum_ += f.y[0]; }
  unsigned sum_ = 0;
};

void bench_frames() {
  constexpr std::uint32_t W = 1920, H = 1080;
  std::vector<std::uint8_t> packed(W * H * 4), padded((W * 4 + 256) * H);
  for (std::size_t i = 0; i < packed.size(); ++i)
    packed[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  for (std::uint32_t y = 0; y < H; ++y) std::copy_n(&packed[y * W * 4], W * 4, &padded[y * (W * 4 + 256)]);
  share::I420Picture full = share::I420Picture::allocate(W, H),
                     small = share::I420Picture::allocate(1280, 720);

  struct Case {
    const char* name;
    bool scale, repack;
  } cases[] = {{"1920x1080 -> I420", false, false},
               {"1920x1080 -> I420 -> 1280x720", true, false},
               {"1920x1080 (padded rows) -> I420", false, true},
               {"1920x1080 (padded rows) -> I420 -> 1280x720", true, true}};
  std::printf("frame pipeline (median ms per frame; ratio = ours / bare libyuv on the same buffers)\n");
  for (const auto& c : cases) {
    const std::uint8_t* src = c.repack ? padded.data() : packed.data();
    const std::uint32_t stride = c.repack ? W * 4 + 256 : W * 4;
    auto reference_fn = [&] {
      libyuv::ARGBToI420(src, stride, full.y, W, full.u, W / 2, full.v, W / 2, W, H);
      if (c.scale)
        libyuv::I420Scale(full.y, W, full.u, W / 2, full.v, W / 2, W, H, small.y, 1280, small.u, 640, small.v,
                          640, 1280, 720, libyuv::kFilterBox);
    };
    auto sink = std::make_shared<NullSink>();
    share::FrameHandler handler(sink, std::make_shared<share::LastFrameSlot>(),
                                {c.scale ? 1280u : 0u, c.scale ? 720u : 0u, 30}, Clock::now());
    auto now = Clock::now();
    auto ours_fn = [&] {
      now += std::chrono::seconds(1);  // past the rate gate every time
      (void)handler.handle_captured_frame(share::BgraView{src, W, H, stride}, now);
    };
    auto [ours, reference] = median_ms(100, ours_fn, reference_fn);
    std::printf("  %-46s ours %7.3f  libyuv %7.3f  ratio %.2f\n", c.name, ours, reference, ours / reference);
  }
}

void bench_listing() {
#ifndef PALVORN_TEST_WINDOW
  std::printf("listing: skipped (the test window program is not built)\n");
#else
  auto desktop = x11::X11Desktop::open();
  if (!desktop) {
    std::printf("listing: skipped (no X11 display)\n");
    return;
  }
  auto hex_colour = [](unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", v);
    return std::string(text);
  };
  TestWindows helper;
  for (int i = 0; i < 30; ++i)
    helper.create(400 + 10 * i, 300 + 5 * i, hex_colour(0x101010 * (i % 15)), "Window " + std::to_string(i),
                  "00FF00", true, "Benchwin");
  // Let the window manager take them all.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && share::list_sources(*desktop, 0).size() < 32)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::size_t listed = 0;
  auto [with, without] = median_ms(
      15, [&] { listed = share::list_sources(*desktop, 320).size(); },
      [&] { listed = share::list_sources(*desktop, 0).size(); });
  std::printf("listing of %zu sources (2 screens, %zu windows; median ms)\n", listed, listed - 2);
  std::printf("  with previews at 320: %.2f  without previews: %.2f  ratio %.2f\n", with, without,
              with / without);
#endif
}

}  // namespace

int main() {
  bench_frames();
  bench_listing();
  return 0;
}
