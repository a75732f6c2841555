// Composite redirection of other programs' windows on a real display: on only from a listing or
// a grab until the hold runs out, and a covered window's preview right after the redirection
// started is still its own picture.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "../share/image_decode.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "test_windows.hpp"

namespace palvorn {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A connection of the test's own that asks the server whether a window is redirected: naming
// its off-screen pixmap succeeds only then.
class Probe {
 public:
  Probe() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Probe() { xcb_disconnect(c_); }
  xcb_window_t frame_of(std::int64_t window) {
    auto w = static_cast<xcb_window_t>(window);
    for (;;) {
      std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> t(
          xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr), &std::free);
      if (!t || t->parent == root_ || t->parent == XCB_NONE) return w;
      w = t->parent;
    }
  }
  bool redirected(xcb_window_t frame) {
    xcb_pixmap_t p = xcb_generate_id(c_);
    if (auto* err = xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, frame, p))) {
      std::free(err);
      return false;
    }
    xcb_free_pixmap(c_, p);
    xcb_flush(c_);
    return true;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// A window as most programs make it: no background of its own, so the server draws nothing into
// it; the program paints it red only when asked (an expose), and a moment late, as a busy
// program would. Its picture is therefore right only if the grab waits for that paint.
class LatePainter {
 public:
  LatePainter(int w, int h) : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    const std::uint32_t mask[] = {XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_EVENT_MASK, mask);
    const char title[] = "Late painter";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    gc_ = xcb_generate_id(c_);
    const std::uint32_t red[] = {0xFF0000};
    xcb_create_gc(c_, gc_, win_, XCB_GC_FOREGROUND, red);
    xcb_map_window(c_, win_);
    xcb_flush(c_);
    painter_ = std::thread([this] {
      while (auto* ev = xcb_wait_for_event(c_)) {
        const bool expose = (ev->response_type & 0x7F) == XCB_EXPOSE;
        std::free(ev);
        if (!expose) continue;
        std::this_thread::sleep_for(30ms);
        const xcb_rectangle_t all{0, 0, 0xFFFF, 0xFFFF};
        xcb_poly_fill_rectangle(c_, win_, gc_, 1, &all);
        xcb_flush(c_);
        ++paints_;
      }
    });
  }
  ~LatePainter() {
    xcb_destroy_window(c_, win_);
    xcb_flush(c_);
    // Shutting the connection down ends the painter's wait.
    shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
    painter_.join();
    xcb_disconnect(c_);
  }
  std::int64_t id() const { return win_; }
  int paints() const { return paints_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::thread painter_;
  std::atomic<int> paints_{0};
};

const share::ShareSource* find(const std::vector<share::ShareSource>& list, std::int64_t id) {
  for (const auto& s : list)
    if (s.id == "window:" + std::to_string(id)) return &s;
  return nullptr;
}

// "On after a listing" is checked with a hold far longer than any listing or grab, so a listing
// slowed down by a busy machine cannot outlast it; the short hold is for "off again by itself",
// and for "still on" only when the check demonstrably ran within it.
constexpr auto kLongHold = std::chrono::milliseconds(std::chrono::minutes(10));
constexpr auto kHold = 300ms;
constexpr auto kWait = 30s;

struct Managed {
  std::int64_t window;
  xcb_window_t frame;
};

// A test window, managed by the window manager (its frame is the top-level window then) and shown
// by it: the frame comes a moment before the window is mapped, and a quick listing can fall in
// between. Neither check redirects anything.
Managed managed_window(TestWindows& helper, x11::X11Desktop& desktop, Probe& probe) {
  auto w = helper.create(200, 100, "0000FF", "Redirect me", "none", true);
  EXPECT_TRUE(wait_until(
      [&] { return probe.frame_of(w) != static_cast<xcb_window_t>(w) && desktop.window_capturable(w); },
      kWait));
  return {w, probe.frame_of(w)};
}

TEST(Redirection, OnFromAListingOrAGrabOnly) {
  TestWindows helper;
  Probe probe;
  std::int64_t w = 0;
  xcb_window_t frame = 0;
  {
    auto desktop = x11::X11Desktop::open(nullptr, kLongHold);
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(desktop->supported());
    auto m = managed_window(helper, *desktop, probe);
    w = m.window;
    frame = m.frame;
    (void)desktop->monitors();
    EXPECT_FALSE(probe.redirected(frame));  // opening and reading monitors redirect nothing
    auto list = share::list_sources(*desktop, 320);
    ASSERT_NE(find(list, w), nullptr);
    EXPECT_TRUE(probe.redirected(frame));
  }
  // The server ends a client's redirection when it leaves.
  ASSERT_TRUE(wait_until([&] { return !probe.redirected(frame); }, kWait));

  // A grab on its own redirects too.
  auto desktop = x11::X11Desktop::open(nullptr, kLongHold);
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(probe.redirected(frame));
  ASSERT_TRUE(desktop->grab_window(w));
  EXPECT_TRUE(probe.redirected(frame));
}

TEST(Redirection, EndsByItselfWhenTheHoldRunsOut) {
  TestWindows helper;
  Probe probe;
  auto desktop = x11::X11Desktop::open(nullptr, kHold);
  ASSERT_TRUE(desktop);
  auto m = managed_window(helper, *desktop, probe);
  const auto still_on_within_the_hold = [&](const char* what, auto started) {
    const bool on = probe.redirected(m.frame);
    // Only a check that the server answered before the hold could have run out says anything
    // about "still on"; a slower one is not a failure.
    if (std::chrono::steady_clock::now() - started < kHold) {
      EXPECT_TRUE(on) << what;
    }
  };

  auto started = std::chrono::steady_clock::now();
  auto list = share::list_sources(*desktop, 320);
  ASSERT_NE(find(list, m.window), nullptr);
  still_on_within_the_hold("after a listing", started);
  EXPECT_TRUE(wait_until([&] { return !probe.redirected(m.frame); }, kWait));

  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop->grab_window(m.window));
  still_on_within_the_hold("after a grab", started);
  EXPECT_TRUE(wait_until([&] { return !probe.redirected(m.frame); }, kWait));
}

TEST(Redirection, CoveredWindowPreviewsItsOwnPictureOnTheFirstGrab) {
  LatePainter under(300, 200);
  TestWindows helper;
  auto over = helper.create(500, 400, "00FF00", "Over", "none", false);
  helper.cmd("move " + std::to_string(under.id()) + " 50 50");
  helper.cmd("move " + std::to_string(over) + " 0 0");
  auto desktop = x11::X11Desktop::open(nullptr, kHold);
  ASSERT_TRUE(desktop);
  Probe probe;
  ASSERT_TRUE(wait_until(
      [&] {
        // The painter is this process's window, which a listing leaves out: described with
        // another process as our own. Managed, painted once, and the green window on top.
        auto u = share::describe_window(*desktop, under.id(), 1, 0);
        auto list = share::list_sources(*desktop, 0);
        return u && under.paints() > 0 && find(list, over) && list.size() > 2 &&
               list[2].id == "window:" + std::to_string(over);
      },
      kWait));
  // Let the redirection end, so the grab below starts it anew with the red window covered.
  ASSERT_TRUE(wait_until([&] { return !probe.redirected(probe.frame_of(under.id())); }, kWait));

  // One try, no retry: the picture must be right the first time.
  auto s = share::describe_window(*desktop, under.id(), 1, 640);
  ASSERT_TRUE(s && s->thumbnail);
  auto shot = share::testing::decode_jpeg_url(*s->thumbnail);
  ASSERT_TRUE(shot);
  std::size_t mid = (static_cast<std::size_t>(shot->height / 2) * shot->width + shot->width / 2) * 3;
  EXPECT_GT(shot->px[mid], 230);  // red, not the green window above it nor an unpainted picture
  EXPECT_LT(shot->px[mid + 1], 25);
}

}  // namespace
}  // namespace palvorn
