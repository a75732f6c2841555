// The X11 share layer on a real display: two RandR monitors, openbox, and windows of a helper
// program with known titles, classes, icons and colours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "../share/image_decode.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "test_windows.hpp"

namespace palvorn {
namespace {

using namespace std::chrono_literals;
using share::testing::decode_jpeg_url;
using share::testing::decode_png_url;

// The bound only stops a hang: a listing with previews of every window can take seconds on a busy
// two-core machine, the first one after redirection starts longer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

const share::ShareSource* find(const std::vector<share::ShareSource>& list, std::int64_t id) {
  for (const auto& s : list)
    if (s.id == "window:" + std::to_string(id)) return &s;
  return nullptr;
}

// Records every pushed frame: size, timestamp and the middle pixel's Y, U and V.
class RecordingSink : public room::VideoSink {
 public:
  struct Frame {
    std::uint32_t width, height;
    std::int64_t ts;
    int y, u, v;
    std::chrono::steady_clock::time_point at;  // arrival
  };
  void push_i420(const room::I420Frame& f) override {
    std::uint32_t cx = f.width / 2, cy = f.height / 2;
    Frame r{f.width,
            f.height,
            f.timestamp_us,
            f.y[cy * f.stride_y + cx],
            f.u[(cy / 2) * f.stride_u + cx / 2],
            f.v[(cy / 2) * f.stride_v + cx / 2],
            std::chrono::steady_clock::now()};
    std::lock_guard lock(mu_);
    frames_.push_back(r);
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;
};

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = x11::X11Desktop::open(); }
  void SetUp() override { ASSERT_TRUE(desktop_) << "no X11 display"; }
  static std::shared_ptr<x11::X11Desktop> desktop_;
};
std::shared_ptr<x11::X11Desktop> Desktop::desktop_;

TEST_F(Desktop, CaptureIsSupportedHere) { EXPECT_TRUE(desktop_->supported()); }

TEST_F(Desktop, ListsScreensThenTheShareableWindows) {
  // A window of our own process, which is never offered.
  xcb_connection_t* own = xcb_connect(nullptr, nullptr);
  xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
  xcb_window_t own_win = xcb_generate_id(own);
  xcb_create_window(own, XCB_COPY_FROM_PARENT, own_win, scr->root, 0, 0, 300, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, 0, nullptr);
  const char title[] = "Our own window";
  xcb_change_property(own, XCB_PROP_MODE_REPLACE, own_win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof title - 1, title);
  xcb_map_window(own, own_win);
  xcb_flush(own);

  TestWindows helper;
  auto alpha = helper.create(300, 200, "FF0000", "Alpha", "00FF00");
  auto lead = helper.create(240, 160, "0000FF", "  Lead", "00FF00");
  auto spaces = helper.create(300, 200, "00FF00", "   ", "00FF00");
  auto tiny = helper.create(200, 39, "00FF00", "Tiny", "00FF00", false);
  auto low = helper.create(200, 40, "00FF00", "Low", "00FF00", false);
  auto mini = helper.create(300, 200, "FFFF00", "Mini", "00FF00");
  helper.cmd("iconify " + std::to_string(mini));

  std::vector<share::ShareSource> list;
  ASSERT_TRUE(wait_until([&] {
    list = share::list_sources(*desktop_, 320);
    auto* m = find(list, mini);
    return find(list, alpha) && find(list, lead) && find(list, low) && m && !m->thumbnail;
  })) << "the helper's windows did not appear; listed: " << [&] {
    std::string ids;
    for (const auto& s : list) ids += s.id + " '" + s.name + "'" + (s.thumbnail ? " +thumb" : "") + ", ";
    return ids + " wanted alpha " + std::to_string(alpha) + " lead " + std::to_string(lead) + " low " +
           std::to_string(low) + " mini " + std::to_string(mini);
  }();

  ASSERT_GE(list.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].id, "screen:" + std::to_string(i));
    EXPECT_EQ(list[i].name, "Screen " + std::to_string(i + 1));
    EXPECT_EQ(list[i].app, "1280 x 800");
    EXPECT_EQ(list[i].width, 1280u);
    ASSERT_TRUE(list[i].thumbnail);
    auto shot = decode_jpeg_url(*list[i].thumbnail);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 320);
    EXPECT_EQ(shot->height, 200);
  }
  for (std::size_t i = 2; i < list.size(); ++i) EXPECT_EQ(list[i].kind, "window");

  EXPECT_FALSE(find(list, own_win));
  EXPECT_FALSE(find(list, spaces));
  EXPECT_FALSE(find(list, tiny));
  EXPECT_EQ(find(list, low)->height, 40u);

  const auto* a = find(list, alpha);
  EXPECT_EQ(a->name, "Alpha");
  EXPECT_EQ(a->app, "palvorn_test_window");
  EXPECT_GE(a->width, 300u);  // the frame, decorations included
  EXPECT_GE(a->height, 200u);
  EXPECT_EQ(a->process_id, static_cast<std::uint32_t>(helper.pid()));
  auto thumb = decode_jpeg_url(*a->thumbnail);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, static_cast<int>(a->width));
  std::size_t mid = (static_cast<std::size_t>(thumb->height / 2) * thumb->width + thumb->width / 2) * 3;
  EXPECT_GT(thumb->px[mid], 230);  // red
  EXPECT_LT(thumb->px[mid + 1], 25);
  EXPECT_LT(thumb->px[mid + 2], 25);

  const auto* l = find(list, lead);
  EXPECT_EQ(l->name, "  Lead");
  EXPECT_EQ(l->app, a->app);
  EXPECT_EQ(l->icon, a->icon);
  auto icon = decode_png_url(*a->icon);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 32);
  for (std::size_t i = 0; i < icon->px.size(); i += 4)
    ASSERT_EQ((std::array{icon->px[i], icon->px[i + 1], icon->px[i + 2], icon->px[i + 3]}),
              (std::array<std::uint8_t, 4>{0, 255, 0, 255}));

  const auto* m = find(list, mini);
  EXPECT_FALSE(m->thumbnail);
  EXPECT_TRUE(m->icon);
  xcb_disconnect(own);
}

TEST_F(Desktop, WindowsAreOwnedByTheProcessTheServerKnows) {
  // Without a declared pid, and with one that names another process (a sandboxed program
  // declares its id inside its own pid namespace): the server's peer credentials hold.
  for (const char* cls : {"NoPid", "SandboxPid"}) {
    TestWindows helper;
    auto w = helper.create(200, 100, "808080", "Anonymous", "none", true, cls);
    std::optional<share::ShareSource> s;
    ASSERT_TRUE(wait_until([&] { return (s = share::describe_window(*desktop_, w, 1, 0)).has_value(); }))
        << cls;
    EXPECT_EQ(s->process_id, static_cast<std::uint32_t>(helper.pid())) << cls;
  }
}

TEST_F(Desktop, LongTitlesAreReadWhole) {
  // A page title can carry a long address; the name is the whole title, not its first 4 KiB.
  const std::string title = std::string(5000, 'x') + "\xC3\xA9";
  TestWindows helper;
  auto w = helper.create(200, 100, "808080", title);
  std::optional<share::ShareSource> s;
  ASSERT_TRUE(wait_until([&] { return (s = share::describe_window(*desktop_, w, 1, 0)).has_value(); }));
  EXPECT_EQ(s->name, title);
}

TEST_F(Desktop, DesktopEntryNamesTheProgram) {
  // (The window manager gives icon-less windows an icon of its own, so the entry's theme icon
  // is not reached here; the unit tests cover it.)
  namespace fs = std::filesystem;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data_home) << "run inside tests/support/desktop-session.sh";
  fs::create_directories(fs::path(data_home) / "applications");
  std::ofstream(fs::path(data_home) / "applications/palvorn-entry.desktop")
      << "[Desktop Entry]\nType=Application\nName=Entry "
         "Test\nExec=/nowhere/entry\nStartupWMClass=Entrytest\n";

  TestWindows helper;
  auto w = helper.create(200, 100, "808080", "Entry", "none", true, "Entrytest");
  std::optional<share::ShareSource> s;
  ASSERT_TRUE(wait_until([&] { return (s = share::describe_window(*desktop_, w, 1, 0)).has_value(); }));
  EXPECT_EQ(s->app, "Entry Test");
}

TEST_F(Desktop, LegacyIconWithoutAlphaIsMadeOpaque) {
  TestWindows helper;
  auto w = helper.create(200, 100, "808080", "Legacy", "legacy:FF0000");
  std::optional<share::ShareSource> s;
  ASSERT_TRUE(wait_until([&] { return (s = share::describe_window(*desktop_, w, 1, 0)).has_value(); }));
  auto icon = decode_png_url(*s->icon);
  ASSERT_TRUE(icon);
  EXPECT_EQ((std::array{icon->px[0], icon->px[1], icon->px[2], icon->px[3]}),
            (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(Desktop, CoveredWindowStillPreviewsItsOwnPicture) {
  TestWindows helper;
  auto under = helper.create(300, 200, "FF0000", "Under", "none", false);
  auto over = helper.create(500, 400, "00FF00", "Over", "none", false);
  helper.cmd("move " + std::to_string(under) + " 50 50");
  helper.cmd("move " + std::to_string(over) + " 0 0");
  // The window manager moves managed windows in its own time; the test starts once one covers
  // the other.
  ASSERT_TRUE(wait_until([&] {
    auto u = desktop_->window_facts(under);
    auto o = desktop_->window_facts(over);
    return u && u->frame && u->frame->left == 50 && u->frame->top == 50 && o && o->frame && o->frame->left == 0 &&
           o->frame->top == 0;
  }));
  std::optional<share::ShareSource> s;
  ASSERT_TRUE(wait_until([&] {
    auto list = share::list_sources(*desktop_, 0);
    auto* o = find(list, over);
    auto* u = find(list, under);
    // Covered: the top-most window is listed first and its frame holds the other's.
    return o && u && o < u && (s = share::describe_window(*desktop_, under, 1, 640)) && s->thumbnail;
  })) << [&] {
    std::string ids;
    for (const auto& x : share::list_sources(*desktop_, 0)) ids += x.id + " ";
    auto d = share::describe_window(*desktop_, under, 1, 640);
    return "listed: " + ids + "; under " + std::to_string(under) + (d ? " described" : " not described") +
           (d && d->thumbnail ? " with a preview" : "") + "; over " + std::to_string(over);
  }();
  auto shot = decode_jpeg_url(*s->thumbnail);
  ASSERT_TRUE(shot);
  std::size_t mid = (static_cast<std::size_t>(shot->height / 2) * shot->width + shot->width / 2) * 3;
  EXPECT_GT(shot->px[mid], 230);  // red, not the green window above it
  EXPECT_LT(shot->px[mid + 1], 25);

  // The screen itself shows the green window there, once that window has painted (being listed
  // above the other says nothing of its first paint).
  auto frame = desktop_->window_facts(under)->frame;
  std::uint8_t green = 0, red = 0;
  EXPECT_TRUE(wait_until([&] {
    auto screen = desktop_->grab_screen(*frame);
    if (!screen) return false;
    std::size_t centre = (static_cast<std::size_t>(screen->height / 2) * screen->width + screen->width / 2) * 4;
    green = screen->pixels[centre + 1];
    red = screen->pixels[centre + 2];
    return green == 0xFF && red == 0x00;
  })) << "centre of the screen: green " << int(green) << ", red " << int(red);
}

TEST_F(Desktop, CapturesAWindowRepeatsWhileStillAndEndsWhenItCloses) {
  TestWindows helper;
  auto w = helper.create(200, 100, "FF0000", "Capture me", "none", false);
  const std::string id = "window:" + std::to_string(w);
  // Picked from the listing, as the page does.
  ASSERT_TRUE(wait_until([&] { return find(share::list_sources(*desktop_, 0), w) != nullptr; }));
  auto resolved = share::resolve_source(*desktop_, id);
  EXPECT_EQ(resolved.value().name, "Capture me");
  EXPECT_EQ(resolved.value().process_id, static_cast<std::uint32_t>(helper.pid()));

  auto sink = std::make_shared<RecordingSink>();
  auto started = share::start_video_capture(desktop_, resolved.value().target, sink, {0, 0, 30});
  ASSERT_TRUE(started.ok()) << started.error();
  auto& handle = *started.value();

  ASSERT_TRUE(wait_until([&] { return !sink->frames().empty(); }));
  auto first = sink->frames()[0];
  EXPECT_EQ(first.width, 200u);
  EXPECT_EQ(first.height, 100u);
  EXPECT_NEAR(first.y, 82, 2);  // red in BT.601 studio range
  EXPECT_NEAR(first.u, 90, 2);
  EXPECT_NEAR(first.v, 240, 2);

  // Nothing changes: only the repeat thread pushes, about once a second. The window manager may
  // still repaint the new window just after it maps, and on a busy machine later than any fixed
  // pause, so watch from the first repeat on: two frames the repeat's second apart.
  std::size_t settled = 0;
  ASSERT_TRUE(wait_until([&] {
    auto frames = sink->frames();
    if (frames.size() < 2 || frames.back().at - frames[frames.size() - 2].at < 900ms) return false;
    settled = frames.size();
    return true;
  })) << "no repeat of the still window";
  std::this_thread::sleep_for(3500ms);
  auto all = sink->frames();
  std::vector<decltype(all)::value_type> still(all.begin() + static_cast<std::ptrdiff_t>(settled) - 1,
                                               all.end());
  // That repeat and those of the 3 s after it (a sleep may run over, so count by arrival). A
  // capture that sent the unchanged window at its 30 fps would show dozens here.
  const auto within = std::count_if(still.begin(), still.end(),
                                    [&](const auto& f) { return f.at - still.front().at <= 3000ms; });
  EXPECT_GE(within, 2);
  EXPECT_LE(within, 4);
  // Arrival times, not timestamps: repeats count from the repeat thread's own start, which a
  // slow start-up puts well after the capture's. A repeat is due a second after the last push;
  // the push itself may be held up a little on a busy machine, and the next one is then sooner.
  for (std::size_t i = 1; i < still.size(); ++i) {
    EXPECT_GE(still[i].at - still[i - 1].at, 500ms) << i;
    EXPECT_EQ(still[i].y, first.y);
  }

  helper.cmd("paint " + std::to_string(w) + " 0000FF");
  ASSERT_TRUE(wait_until([&] { return std::abs(sink->frames().back().y - 41) <= 2; }))
      << "no repainted frame";
  EXPECT_NEAR(sink->frames().back().u, 240, 2);
  EXPECT_FALSE(handle.closed());

  helper.cmd("destroy " + std::to_string(w));
  EXPECT_TRUE(wait_until([&] { return handle.closed() && handle.capture_ended(); }));
  auto gone = share::resolve_source(*desktop_, id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "source_gone");
  handle.stop();
}

TEST_F(Desktop, WithdrawnWindowIsRefused) {
  TestWindows helper;
  auto w = helper.create(200, 100, "FF0000", "Soon hidden", "none");
  ASSERT_TRUE(wait_until([&] { return desktop_->window_capturable(w); }));
  helper.cmd("hide " + std::to_string(w));
  ASSERT_TRUE(wait_until([&] { return !desktop_->window_capturable(w); }));
  auto r =
      share::start_video_capture(desktop_, share::WindowTarget{w}, std::make_shared<RecordingSink>(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "window_gone");
}

TEST_F(Desktop, CapturesAMonitorUntilItDisappears) {
  auto missing =
      share::start_video_capture(desktop_, share::ScreenTarget{2}, std::make_shared<RecordingSink>(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to find the specified monitor.");

  auto sink = std::make_shared<RecordingSink>();
  auto started = share::start_video_capture(desktop_, share::ScreenTarget{1}, sink, {1280, 720, 30});
  ASSERT_TRUE(started.ok()) << started.error();
  auto& handle = *started.value();
  ASSERT_TRUE(wait_until([&] { return !sink->frames().empty(); }));
  EXPECT_EQ(sink->frames()[0].width, 1152u);  // 1280 x 800 fitted into 1280 x 720
  EXPECT_EQ(sink->frames()[0].height, 720u);

  ASSERT_EQ(std::system("xrandr --delmonitor palvorn-right"), 0);
  EXPECT_TRUE(wait_until([&] { return handle.closed(); }));
  handle.stop();
  EXPECT_TRUE(handle.capture_ended());
  ASSERT_EQ(std::system("xrandr --setmonitor palvorn-right 1280/338x800/211+1280+0 none >/dev/null"), 0);
}

// One picture taken from a capture target, copied out of the capture's buffer.
struct Shot {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> px;  // B, G, R, A
  std::array<int, 3> bgr(std::uint32_t x, std::uint32_t y) const {
    const auto* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// The next picture the source delivers; none within the deadline. A changed picture is
// delivered at the next poll, so a few seconds only bound a hang.
std::optional<Shot> next_shot(share::FrameSource& source, std::chrono::milliseconds within = 5s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    BgraView view;
    auto polled = source.poll(view);
    if (!polled) {
      ADD_FAILURE() << polled.error();
      return std::nullopt;
    }
    if (polled.value() == share::FrameSource::Poll::frame) {
      Shot s{view.width, view.height, {}};
      for (std::uint32_t y = 0; y < view.height; ++y)
        s.px.insert(s.px.end(), view.data + static_cast<std::size_t>(y) * view.stride,
                    view.data + static_cast<std::size_t>(y) * view.stride + view.width * 4);
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 2) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

::testing::AssertionResult pixel_is(const Shot& s, std::uint32_t x, std::uint32_t y,
                                    std::array<int, 3> want) {
  auto got = s.bgr(x, y);
  if (near(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "pixel " << x << "," << y << " is B,G,R " << got[0] << "," << got[1] << "," << got[2] << ", not "
         << want[0] << "," << want[1] << "," << want[2];
}

// The helper's cursor: hotspot (2, 3); columns 0-7 opaque magenta, 8-15 white at half alpha.
constexpr std::array<int, 3> kBlue{255, 0, 0}, kMagenta{255, 0, 255}, kHalfWhiteOverBlue{255, 128, 128};

TEST_F(Desktop, PointerIsDrawnIntoScreenFramesAndIntoWindowFramesWhileOverTheWindow) {
  TestWindows helper;
  auto w = helper.create(200, 100, "0000FF", "Pointed at", "none", false);
  helper.cmd("move " + std::to_string(w) + " 100 100");
  ASSERT_EQ(helper.cmd("cursor " + std::to_string(w)), "ok");
  std::optional<share::Rect> frame;
  ASSERT_TRUE(wait_until([&] {
    auto f = desktop_->window_facts(w);
    return f && f->frame && f->frame->left == 100 && f->frame->top == 100 && (frame = f->frame);
  }));
  // The pointer moves relative to where the window is at the warp. The window manager may still
  // be settling the window when the warp is done, so each try warps again; a capture opened after
  // that shows the pointer in its first picture.
  std::unique_ptr<share::FrameSource> opened;
  std::optional<Shot> shot;
  ASSERT_TRUE(wait_until([&] {
    if (helper.cmd("pointer " + std::to_string(w) + " 60 40") != "ok") return false;
    auto o = desktop_->open(share::WindowTarget{w});
    if (!o.ok()) return false;
    opened = std::move(o).value();
    shot = next_shot(*opened);
    return shot && shot->width == 200u && pixel_is(*shot, 58, 37, kMagenta);
  }, 15s)) << "no picture of the window showed the pointer";
  auto& window = *opened;
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 200u);
  // The image's top-left corner sits at the pointer minus the hotspot: (58, 37).
  EXPECT_TRUE(pixel_is(*shot, 58, 37, kMagenta));
  EXPECT_TRUE(pixel_is(*shot, 65, 52, kMagenta));
  EXPECT_TRUE(pixel_is(*shot, 70, 45, kHalfWhiteOverBlue));
  EXPECT_TRUE(pixel_is(*shot, 57, 37, kBlue));
  EXPECT_TRUE(pixel_is(*shot, 58, 53, kBlue));
  EXPECT_TRUE(pixel_is(*shot, 150, 80, kBlue));

  // A moved pointer is a new picture, though the window itself did not change.
  ASSERT_EQ(helper.cmd("pointer " + std::to_string(w) + " 150 80"), "ok");
  shot = next_shot(window);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(pixel_is(*shot, 58, 37, kBlue));
  EXPECT_TRUE(pixel_is(*shot, 148, 77, kMagenta));

  // The screen shows it too, at its place on the monitor.
  auto screen_opened = desktop_->open(share::ScreenTarget{0});
  ASSERT_TRUE(screen_opened.ok()) << screen_opened.error();
  auto screen = next_shot(*screen_opened.value());
  ASSERT_TRUE(screen);
  EXPECT_TRUE(pixel_is(*screen, frame->left + 148, frame->top + 77, kMagenta));
  EXPECT_TRUE(pixel_is(*screen, frame->left + 158, frame->top + 80, kHalfWhiteOverBlue));

  // Away from the window: its frames show no pointer.
  ASSERT_EQ(helper.cmd("pointer " + std::to_string(w) + " 400 40"), "ok");
  shot = next_shot(window);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(pixel_is(*shot, 148, 77, kBlue));
  EXPECT_TRUE(pixel_is(*shot, 199, 40, kBlue));
}

// A program that draws its own frame declares the shadow around it; previews, the listed size and
// captured frames show only the visible frame inside.
TEST_F(Desktop, SelfDrawnFrameIsCroppedToItsVisiblePart) {
  TestWindows helper;
  auto w = helper.create(240, 160, "FF0000", "Shadowed", "none", false);
  helper.cmd("move " + std::to_string(w) + " 100 100");
  helper.cmd("pointer " + std::to_string(w) + " 1500 600");  // well away from it, wherever it is
  ASSERT_EQ(helper.cmd("margin " + std::to_string(w) + " 20 202020"), "ok");
  std::optional<share::ShareSource> s;
  // Until the window has drawn itself: a window just mapped by the window manager shows black
  // until its program answers the expose. Its middle is red whatever the crop.
  auto drawn = [](const std::string& thumbnail) {
    auto img = decode_jpeg_url(thumbnail);
    if (!img) return false;
    const std::size_t at = (static_cast<std::size_t>(img->height / 2) * img->width + img->width / 2) * 3;
    return img->px[at] > 200;
  };
  ASSERT_TRUE(wait_until([&] {
    return (s = share::describe_window(*desktop_, w, 1, 640)) && s->width == 200 && s->thumbnail &&
           drawn(*s->thumbnail);
  })) << (s ? std::to_string(s->width) + " x " + std::to_string(s->height) : "not listed");
  EXPECT_EQ(s->height, 120u);
  auto preview = decode_jpeg_url(*s->thumbnail);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, 200);
  EXPECT_EQ(preview->height, 120);
  for (auto [x, y] : {std::pair{1, 1}, std::pair{198, 118}}) {
    const auto* p = &preview->px[(static_cast<std::size_t>(y) * preview->width + x) * 3];
    EXPECT_GT(p[0], 200) << x << "," << y;  // red, not the grey shadow
    EXPECT_LT(p[1], 40) << x << "," << y;
  }

  auto opened = desktop_->open(share::WindowTarget{w});
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto shot = next_shot(*opened.value());
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 200u);
  EXPECT_EQ(shot->height, 120u);
  const std::array<int, 3> red{0, 0, 255};
  EXPECT_TRUE(pixel_is(*shot, 0, 0, red));
  EXPECT_TRUE(pixel_is(*shot, 199, 119, red));
}

// Forwards only the one-window-at-a-time calls, so that a listing through it reads facts and
// pictures one by one: the reference for the batched, overlapped listing of the display itself.
class OneByOne : public share::SourcePort {
 public:
  explicit OneByOne(share::SourcePort& inner) : inner_(inner) {}
  std::optional<std::vector<std::optional<share::Rect>>> monitors() override { return inner_.monitors(); }
  std::optional<std::vector<std::int64_t>> windows() override { return inner_.windows(); }
  std::optional<share::WindowFacts> window_facts(std::int64_t w) override { return inner_.window_facts(w); }
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    return inner_.process_image_path(pid);
  }
  std::optional<share::BgraImage> window_icon(std::int64_t w) override { return inner_.window_icon(w); }
  std::optional<share::BgraImage> grab_screen(const share::Rect& r) override { return inner_.grab_screen(r); }
  std::optional<share::BgraImage> grab_window(std::int64_t w) override { return inner_.grab_window(w); }

 private:
  share::SourcePort& inner_;
};

// Middle pixel of a preview, red, green, blue.
std::array<int, 3> middle_of(const std::string& thumbnail) {
  auto img = decode_jpeg_url(thumbnail);
  if (!img) return {-1, -1, -1};
  const std::size_t at = (static_cast<std::size_t>(img->height / 2) * img->width + img->width / 2) * 3;
  return {img->px[at], img->px[at + 1], img->px[at + 2]};
}

// Windows of distinct colours and sizes, one minimized and one with a self-drawn shadow: the
// listing that asks for every window's facts and pictures together, and reads the pictures while
// it encodes, gives exactly what reading them one by one gives, in the same order.
TEST_F(Desktop, BatchedListingIsTheOneByOneListing) {
  TestWindows helper;
  std::vector<std::int64_t> wins;
  const char* colours[] = {"FF0000", "00FF00", "0000FF", "FFFF00", "00FFFF", "FF00FF"};
  for (int i = 0; i < 6; ++i)
    wins.push_back(helper.create(260 + 30 * i, 180 + 20 * i, colours[i], "Batch " + std::to_string(i)));
  ASSERT_EQ(helper.cmd("margin " + std::to_string(wins[2]) + " 12 202020"), "ok");
  helper.cmd("iconify " + std::to_string(wins[4]));

  OneByOne plain(*desktop_);
  std::vector<share::ShareSource> batched, reference;
  auto same = [&] {
    if (batched.size() != reference.size()) return false;
    for (std::size_t i = 0; i < batched.size(); ++i)
      if (share::to_json(batched[i]) != share::to_json(reference[i]) ||
          batched[i].process_id != reference[i].process_id)
        return false;
    return true;
  };
  // Until the window manager has placed and framed them all and the two listings, taken one after
  // the other, see the same still desktop; a fault in the batched listing never agrees.
  ASSERT_TRUE(wait_until([&] {
    batched = share::list_sources(*desktop_, 320);
    reference = share::list_sources(plain, 320);
    for (auto w : wins)
      if (!find(batched, w)) return false;
    return !find(batched, wins[4])->thumbnail && same();
  })) << "the batched listing differs from the one-by-one listing";

  const std::array<int, 3> rgb[] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                    {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (int i = 0; i < 6; ++i) {
    if (i == 4) continue;
    const auto* s = find(batched, wins[i]);
    ASSERT_TRUE(s->thumbnail) << i;
    EXPECT_TRUE(near(middle_of(*s->thumbnail), rgb[i], 30)) << "window " << i << " shows another's picture";
  }
}

// Destroys a window after the listing has described it, just before the pictures are read.
class GoneBeforeThePictures : public OneByOne {
 public:
  GoneBeforeThePictures(share::SourcePort& inner, TestWindows& helper, std::int64_t victim)
      : OneByOne(inner), inner_(inner), helper_(helper), victim_(victim) {}
  std::vector<std::optional<share::WindowFacts>> windows_facts(std::span<const std::int64_t> w) override {
    return inner_.windows_facts(w);
  }
  void grab_pictures(std::span<const share::PictureSource> sources, const share::PictureUse& use) override {
    helper_.cmd("destroy " + std::to_string(victim_));
    inner_.grab_pictures(sources, use);
  }

 private:
  share::SourcePort& inner_;
  TestWindows& helper_;
  std::int64_t victim_;
};

// A window that closes mid-listing keeps its place without a preview; the pictures of the windows
// after it are not shifted onto the wrong sources.
TEST_F(Desktop, WindowClosingMidListingLeavesOnlyItsOwnPreviewOut) {
  TestWindows helper;
  auto red = helper.create(300, 200, "FF0000", "Before");
  auto gone = helper.create(300, 200, "00FF00", "Closing");
  auto blue = helper.create(300, 200, "0000FF", "After");
  ASSERT_TRUE(wait_until([&] {
    auto list = share::list_sources(*desktop_, 0);
    return find(list, red) && find(list, gone) && find(list, blue);
  }));
  GoneBeforeThePictures port(*desktop_, helper, gone);
  auto list = share::list_sources(port, 320);
  const auto *r = find(list, red), *g = find(list, gone), *b = find(list, blue);
  ASSERT_TRUE(r && g && b);
  EXPECT_FALSE(g->thumbnail);
  ASSERT_TRUE(r->thumbnail && b->thumbnail);
  EXPECT_TRUE(near(middle_of(*r->thumbnail), {255, 0, 0}, 30));
  EXPECT_TRUE(near(middle_of(*b->thumbnail), {0, 0, 255}, 30));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(list[i].thumbnail) << "screen " << i;
}

}  // namespace
}  // namespace palvorn
