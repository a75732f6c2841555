// Run inside a display for the listing part, e.g.
//   tests/support/desktop-session.sh build/bench/capture/capture_bench
// Prints each measurement next to its reference from the same run, as a ratio.
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// The least a listing with previews must do: for each screen and each listed window, one xcb
// grab of its current picture (the window's Composite pixmap), a box scale to the preview width
// and a TurboJPEG encode at the same quality. Frames and monitor rectangles are looked up once,
// outside the timed loop.
class BareListing {
 public:
  BareListing(const std::vector<share::Rect>& screens, const std::vector<std::int64_t>& windows,
              std::uint32_t width)
      : screens_(screens), width_(width), tj_(tjInitCompress()) {
    c_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    for (auto w : windows) frames_.push_back(frame_of(static_cast<xcb_window_t>(w)));
  }
  ~BareListing() {
    tjDestroy(tj_);
    xcb_disconnect(c_);
  }
  std::size_t run() {
    std::size_t bytes = 0;
    for (const auto& r : screens_)
      bytes += grab_and_encode(root_, r.left, r.top, r.right - r.left, r.bottom - r.top);
    for (auto frame : frames_) {
      xcb_pixmap_t pixmap = xcb_generate_id(c_);
      xcb_composite_name_window_pixmap(c_, frame, pixmap);
      std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
          xcb_get_geometry_reply(c_, xcb_get_geometry(c_, pixmap), nullptr), &std::free);
      if (g) bytes += grab_and_encode(pixmap, 0, 0, g->width, g->height);
      xcb_free_pixmap(c_, pixmap);
    }
    return bytes;
  }

 private:
  xcb_window_t frame_of(xcb_window_t w) {
    for (;;) {
      std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> t(
          xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr), &std::free);
      if (!t || t->parent == root_ || t->parent == XCB_NONE) return w;
      w = t->parent;
    }
  }
  std::size_t grab_and_encode(xcb_drawable_t d, int x, int y, int w, int h) {
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> img(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<std::int16_t>(x),
                                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                                          static_cast<std::uint16_t>(h), ~0u),
                            nullptr),
        &std::free);
    if (!img || w <= 0 || h <= 0) return 0;
    const int tw = std::min<int>(w, static_cast<int>(width_));
    const int th = std::max(1, static_cast<int>(std::lround(double(h) * tw / w)));
    scaled_.resize(static_cast<std::size_t>(tw) * th * 4);
    libyuv::ARGBScale(xcb_get_image_data(img.get()), w * 4, w, h, scaled_.data(), tw * 4, tw, th,
                      libyuv::kFilterBox);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj_, scaled_.data(), tw, tw * 4, th, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 72, 0);
    tjFree(jpeg);
    return size;
  }

  std::vector<share::Rect> screens_;
  std::uint32_t width_;
  tjhandle tj_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<xcb_window_t> frames_;
  std::vector<std::uint8_t> scaled_;
};

// Resident memory of the X server the bench runs on, in KiB; 0 when it cannot be found or read.
// That is the Xvfb the desktop session started beside this process: same parent.
long x_server_rss_kib() {
  const std::string parent = std::to_string(::getppid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name, ppid;
    long rss = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:\t")) name = line.substr(6);
      else if (line.starts_with("PPid:\t")) ppid = line.substr(6);
      else if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    }
    if (name == "Xvfb" && ppid == parent) return rss;
  }
  return 0;
}

// What keeping every top-level window redirected costs the X server: its memory with the test
// windows plain, then with all of them redirected (automatic redirection of the root's children,
// as the enumeration did for the client's whole life), then after the redirection ends.
// Runs before anything else of ours redirects, on a connection of its own.
void bench_redirection(std::size_t expected) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto sync = [c] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
  const char name[] = "_NET_CLIENT_LIST";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr), &std::free);
  std::vector<xcb_window_t> windows;
  // Until the window manager manages them all (it maps them within moments).
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> list(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 4096),
                               nullptr),
        &std::free);
    if (list) {
      auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(list.get()));
      windows.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
    }
    if (windows.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::uint64_t pixels = 0;
  for (auto w : windows) {
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
    if (g) pixels += std::uint64_t{g->width} * g->height;
  }
  // The server's memory moves a little on its own: settle, then take the median of a few reads.
  auto rss = [] {
    std::vector<long> v;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      v.push_back(x_server_rss_kib());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const long plain = rss();
  xcb_composite_redirect_subwindows(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  sync();
  const long redirected = rss();
  xcb_composite_unredirect_subwindows(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  sync();
  const long after = rss();
  xcb_disconnect(c);
  std::printf("X server memory with %zu windows (%.1f MiB of window pixels; RSS MiB)\n", windows.size(),
              pixels * 4 / 1048576.0);
  std::printf("  plain %.1f  all redirected %.1f (+%.1f)  redirection ended %.1f\n", plain / 1024.0,
              redirected / 1024.0, (redirected - plain) / 1024.0, after / 1024.0);
}

void bench_listing() {
#ifndef PALVORN_TEST_WINDOW
  std::printf("listing: skipped (the test window program is not built)\n");
#else
  if (!std::getenv("DISPLAY")) {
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
  bench_redirection(30);
  auto desktop = x11::X11Desktop::open();
  if (!desktop) {
    std::printf("listing: skipped (no X11 display)\n");
    return;
  }
  {
    // The windows are redirected on demand: the first listing starts that and waits for the
    // pictures it needs; it is timed apart from the repeated listings below.
    auto start = Clock::now();
    auto first = share::list_sources(*desktop, 320);
    std::printf("first listing with previews, redirecting on demand: %.2f ms (%zu sources)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(), first.size());
  }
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

  std::vector<share::Rect> screens;
  if (auto m = desktop->monitors())
    for (const auto& r : *m)
      if (r) screens.push_back(*r);
  std::vector<std::int64_t> windows;
  for (const auto& s : share::list_sources(*desktop, 0))
    if (s.kind == "window") windows.push_back(std::stoll(s.id.substr(s.id.find(':') + 1)));
  BareListing bare(screens, windows, 320);
  auto [ours, reference] = median_ms(
      15, [&] { listed = share::list_sources(*desktop, 320).size(); }, [&] { (void)bare.run(); });
  std::printf(
      "  with previews at 320: %.2f  bare loop of the same %zu grabs, scales and JPEG encodes: %.2f"
      "  ratio %.2f\n",
      ours, screens.size() + windows.size(), reference, ours / reference);
#endif
}

}  // namespace

int main() {
  bench_frames();
  bench_listing();
  return 0;
}
