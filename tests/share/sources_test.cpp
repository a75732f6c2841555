/*
 * Runs source listing, window description and id resolution against a scripted display held in
 * memory. Each fixture test fills the fake port, calls list_sources, describe_window or
 * resolve_source on it, then checks the returned fields, the decoded images and the port's call
 * counters. The fixture points the desktop-entry search at a path meant to hold nothing, so
 * program names come from the executable's file name; one test redirects that search to a
 * directory it builds. The last test uses no port and checks the text helpers directly.
 */
#include "share/sources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "image_decode.hpp"

namespace palvorn::share {
namespace {

using testing::decode_jpeg_url;
using testing::decode_png_url;
using testing::solid;

// What the port answers for one window. An unset path makes the owning process unreadable, and an
// unset icon or pixels makes that one query come back empty.
struct FakeWindow {
  WindowFacts facts;
  std::optional<std::string> path;
  std::optional<BgraImage> icon;
  std::optional<BgraImage> pixels;
};

// Handles are listed from `order` but looked up in `wins`, so a listing follows the order of the
// add calls while the map sorts by handle. The counters let a test prove that a costly query was
// not made.
class FakePort : public SourcePort {
 public:
  std::optional<std::vector<std::optional<Rect>>> monitor_list;
  std::vector<std::int64_t> order;
  bool windows_fail = false;
  std::map<std::int64_t, FakeWindow> wins;
  std::map<std::uint32_t, int> path_queries;
  int screen_grabs = 0, window_grabs = 0;

  std::optional<std::vector<std::optional<Rect>>> monitors() override { return monitor_list; }
  std::optional<std::vector<std::int64_t>> windows() override {
    // A failed enumeration is nullopt, which differs from an empty `order`, a desktop without
    // windows.
    if (windows_fail) return std::nullopt;
    return order;
  }
  std::optional<WindowFacts> window_facts(std::int64_t w) override {
    auto it = wins.find(w);
    if (it == wins.end()) return std::nullopt;
    return it->second.facts;
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    // Counted before the search, so a query that finds no path is counted too.
    ++path_queries[pid];
    // The scan runs in ascending handle order and the first window of the process answers for it:
    // a path set on a later window of the same pid is never seen.
    for (auto& [id, w] : wins)
      if (w.facts.pid == pid) return w.path;
    return std::nullopt;
  }
  // at() throws for a handle that was never added, whereas window_facts answers nullopt for one.
  std::optional<BgraImage> window_icon(std::int64_t w) override { return wins.at(w).icon; }
  std::optional<BgraImage> grab_screen(const Rect& r) override {
    ++screen_grabs;
    return solid(r.right - r.left, r.bottom - r.top, 0, 0, 0xFF);
  }
  std::optional<BgraImage> grab_window(std::int64_t w) override {
    ++window_grabs;
    return wins.at(w).pixels;
  }

  // An ordinary 300 x 200 window of process `pid`.
  FakeWindow& add(std::int64_t id, std::string title, std::uint32_t pid) {
    FakeWindow w;
    w.facts.title = std::move(title);
    w.facts.pid = pid;
    // 310 - 10 by 220 - 20 gives 300 x 200, the same size as the pixels below.
    w.facts.frame = Rect{10, 20, 310, 220};
    // Pid 1001 gets /opt/app1001/prog1001.bin, which a listing shows as "prog1001", without
    // directory and extension.
    w.path = "/opt/app" + std::to_string(pid) + "/prog" + std::to_string(pid) + ".bin";
    w.pixels = solid(300, 200, 0xFF, 0, 0);
    order.push_back(id);
    // The reference is to the copy stored in the map, so callers can go on editing the window. Map
    // references survive later insertions, which lets a test hold one across further add calls.
    // Use a new id each time: a repeated one would be listed twice and overwrite the first.
    return wins[id] = w;
  }
};

class Sources : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so it is set again before each test; this also
  // undoes the XDG_DATA_DIRS that the desktop entry test leaves behind.
  void SetUp() override {
    // No desktop entries: names come from the executables.
    ::setenv("XDG_DATA_HOME", "/nonexistent-palvorn", 1);
    ::setenv("XDG_DATA_DIRS", "/nonexistent-palvorn", 1);
    // Two 1280 x 800 screens side by side, the second starting at x = 1280.
    port.monitor_list = std::vector<std::optional<Rect>>{Rect{0, 0, 1280, 800}, Rect{1280, 0, 2560, 800}};
  }
  FakePort port;
};

TEST_F(Sources, ScreensFirstThenWindowsWithTheirFields) {
  port.add(42, "  Editor ", 1001).icon = solid(32, 32, 0, 0xFF, 0);
  auto list = list_sources(port, 320);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "screen:0");
  EXPECT_EQ(list[0].name, "Screen 1");
  EXPECT_EQ(list[0].app, "1280 x 800");
  EXPECT_EQ(list[1].id, "screen:1");
  EXPECT_FALSE(list[1].icon);
  auto shot = decode_jpeg_url(*list[1].thumbnail);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 320);
  // 1280 x 800 reduced to a width of 320 is a quarter, so 800 becomes 200.
  EXPECT_EQ(shot->height, 200);

  const auto& w = list[2];
  EXPECT_EQ(w.id, "window:42");
  EXPECT_EQ(w.kind, "window");
  EXPECT_EQ(w.name, "  Editor ");  // untrimmed
  EXPECT_EQ(w.app, "prog1001");
  EXPECT_EQ(w.width, 300u);
  EXPECT_EQ(w.height, 200u);
  EXPECT_EQ(w.process_id, 1001u);
  auto thumb = decode_jpeg_url(*w.thumbnail);
  ASSERT_TRUE(thumb);
  // The window is narrower than the limit of 320 and is not enlarged.
  EXPECT_EQ(thumb->width, 300);
  // Decoded pixels are in R, G, B order, so index 2 is blue. JPEG is lossy, hence a bound here,
  // while the PNG icon below is compared exactly.
  EXPECT_GT(thumb->px[2], 240);  // blue
  auto icon = decode_png_url(*w.icon);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->px[1], 0xFF);  // green

  // Keys come out sorted, and the 40 characters end just after the first letter of the icon's data
  // URL.
  EXPECT_EQ(to_json(w).dump().substr(0, 40), R"({"app":"prog1001","height":200,"icon":"d)");
  EXPECT_EQ(
      to_json(list[0]).dump(),
      R"({"app":"1280 x 800","height":800,"icon":null,"id":"screen:0","kind":"screen","name":"Screen 1",)"
      R"("thumbnail":")" +
          *list[0].thumbnail + R"(","width":1280})");
}

TEST_F(Sources, WidthZeroSkipsThumbnailsButKeepsAppsAndIcons) {
  port.add(1, "Editor", 1001).icon = solid(16, 16, 1, 2, 3);
  auto list = list_sources(port, 0);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) EXPECT_FALSE(s.thumbnail) << s.id;
  EXPECT_TRUE(list[2].icon);
  EXPECT_EQ(list[2].app, "prog1001");
  // Both counters only grow, so a sum of zero means that neither kind of grab was made.
  EXPECT_EQ(port.screen_grabs + port.window_grabs, 0);
}

TEST_F(Sources, UnreadableMonitorKeepsLaterPositions) {
  (*port.monitor_list)[0].reset();
  auto list = list_sources(port, 0);
  ASSERT_EQ(list.size(), 1u);
  // The id and the name come from the position in the monitor list, so dropping monitor 0 must not
  // renumber monitor 1.
  EXPECT_EQ(list[0].id, "screen:1");
  EXPECT_EQ(list[0].name, "Screen 2");

  port.monitor_list.reset();
  port.add(7, "Editor", 1001);
  list = list_sources(port, 0);
  ASSERT_EQ(list.size(), 1u);  // a failed monitor enumeration still lists the windows
  EXPECT_EQ(list[0].id, "window:7");
  port.windows_fail = true;
  // With both enumerations failing the answer is an empty list, not an error.
  EXPECT_TRUE(list_sources(port, 0).empty());
}

// Every window but those expected below breaks one rule. The smallest side accepted is 40: 39 is
// refused in either direction, and 45 - 5 = 40 passes. A minimized window is exempt from the size
// rule.
TEST_F(Sources, WindowFiltersLeaveOutWhatCannotBeShared) {
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  port.add(1, "Shown", 1001);
  port.add(2, " \t\u00A0\u3000", 1002);  // only white space, Unicode spaces included
  port.add(3, "Ours", own);
  port.add(4, "No owner", 0);
  port.add(5, "Cloaked", 1005).facts.cloaked = true;
  port.add(6, "Panel", 1006).facts.desktop_or_dock = true;
  port.add(7, "No frame", 1007).facts.frame.reset();
  port.add(8, "Short", 1008).facts.frame = Rect{0, 0, 300, 39};
  port.add(9, "Narrow", 1009).facts.frame = Rect{0, 0, 39, 300};
  auto& mini = port.add(10, "Minimized", 1010);
  mini.facts.frame = Rect{0, 0, 12, 10};
  mini.facts.minimized = true;
  port.add(11, "Just big enough", 1011).facts.frame = Rect{5, 5, 45, 45};
  auto& hung = port.add(12, "Hung", 1012);
  hung.facts.hung = true;
  // Right minus left is -50 here; it must count as too small and not wrap to a huge unsigned
  // width.
  port.add(13, "Inverted", 1013).facts.frame = Rect{100, 100, 50, 50};

  auto list = list_sources(port, 200);
  std::vector<std::string> ids;
  for (auto& s : list)
    if (s.kind == "window") ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"window:1", "window:10", "window:11", "window:12"}));
  for (auto& s : list) {
    if (s.id == "window:10") {
      // add() gave this window and the hung one pixels, so the thumbnail is missing because of
      // their state, not because a grab failed.
      EXPECT_FALSE(s.thumbnail);
      EXPECT_EQ(s.width, 12u);
      EXPECT_EQ(s.height, 10u);
    }
    if (s.id == "window:12") {
      EXPECT_FALSE(s.thumbnail);
    }
    if (s.id == "window:1") {
      EXPECT_TRUE(s.thumbnail);
    }
  }
}

TEST_F(Sources, OneProgramIsDescribedOnceAndSharesItsAppAndIcon) {
  port.add(1, "First", 2001).icon = solid(32, 32, 0, 0, 0xFF);
  port.add(2, "Second", 2001).icon = solid(32, 32, 0xFF, 0, 0);  // its own icon is not consulted
  auto list = list_sources(port, 0);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].app, list[3].app);
  EXPECT_EQ(list[2].icon, list[3].icon);
  EXPECT_EQ(decode_png_url(*list[3].icon)->px[0], 0xFF);  // red, the first window's
  (void)list_sources(port, 0);
  // Two windows in two listings give four chances to ask, yet one query is made. Pid 2001 appears
  // in no other test here, so the count does not depend on whether the cache outlives a port.
  EXPECT_EQ(port.path_queries[2001], 1);  // cached for later listings too
}

TEST_F(Sources, UnreadableProcessGivesNoAppButTheWindowIcon) {
  auto& w = port.add(1, "Mystery", 3001);
  w.path.reset();
  w.icon = solid(32, 32, 9, 9, 9);
  auto list = list_sources(port, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[2].app);
  EXPECT_TRUE(list[2].icon);
}

TEST_F(Sources, DesktopEntryGivesTheNameAndAThemeIconWhenTheWindowHasNone) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("palvorn-entry-" + std::to_string(::getpid()));
  fs::create_directories(root / "applications");
  fs::create_directories(root / "icons/hicolor/48x48/apps");
  // The temporary stream is flushed and closed at the end of this statement, before the lookup
  // reads the file. Exec names the path that add() builds for pid 4001; the "%U" after it must not
  // prevent the match.
  std::ofstream(root / "applications/tool.desktop")
      << "[Desktop Entry]\nType=Application\nName=Handy Tool\nIcon=handy\nExec=/opt/app4001/prog4001.bin "
         "%U\n";
  auto icon = solid(48, 48, 0xFF, 0, 0);  // blue, opaque
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = img.height = 48;
  // The buffer holds B, G, R, A, and naming that format makes libpng swap the channels on writing.
  img.format = PNG_FORMAT_BGRA;
  ASSERT_TRUE(png_image_write_to_file(&img, (root / "icons/hicolor/48x48/apps/handy.png").c_str(), 0,
                                      icon.pixels.data(), 0, nullptr));
  ::setenv("XDG_DATA_DIRS", root.c_str(), 1);

  port.add(1, "Tool window", 4001);                           // no icon of its own
  port.add(2, "Other", 5001).icon = solid(8, 8, 0, 0xFF, 0);  // its own icon wins
  auto tool = describe_window(port, 1, 1, 0);
  auto other = describe_window(port, 2, 1, 0);
  // Removed before the assertions, so a failing one does not leave the directory behind.
  fs::remove_all(root);
  ASSERT_TRUE(tool && other);
  EXPECT_EQ(tool->app, "Handy Tool");
  auto png = decode_png_url(*tool->icon);
  ASSERT_TRUE(png);
  // The 48 x 48 theme icon is redrawn at 32 x 32, and its first pixel decodes to opaque blue in R,
  // G, B, A order.
  EXPECT_EQ(png->width, 32);
  EXPECT_EQ((std::vector<std::uint8_t>(png->px.begin(), png->px.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(other->app, "prog5001");
  EXPECT_EQ(decode_png_url(*other->icon)->px[1], 0xFF);
}

TEST_F(Sources, MalformedTitleBytesAreReplaced) {
  port.add(1, "Bad \xFF title", 1001);
  auto s = describe_window(port, 1, 1, 0);
  ASSERT_TRUE(s);
  // The byte FF can never occur in UTF-8; it becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(s->name, "Bad \xEF\xBF\xBD title");
}

TEST_F(Sources, ProgramNamesInOtherEncodingsStillMakeValidJson) {
  // A Latin-1 file name: one such program must not break the whole picker's answer.
  port.add(1, "Caf\xC3\xA9 menu", 7001).path = "/opt/caf\xE9/caf\xE9.bin";
  auto s = describe_window(port, 1, 1, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->app, "caf\xEF\xBF\xBD");
  std::string text;
  // dump() throws on a string that is not valid UTF-8, so the name has to be repaired before it
  // reaches the JSON.
  ASSERT_NO_THROW(text = to_json(*s).dump());
  EXPECT_NE(text.find("\"app\":\"caf\xEF\xBF\xBD\""), std::string::npos) << text;
}

// Screen numbers are bare digits without sign or leading zeros; window handles are signed 64-bit
// numbers that may have both. A malformed id or a screen past the end is "unknown_source", while a
// well-formed handle with no window is "source_gone". So 9223372036854775808, one above the
// maximum, is unknown, but -9223372036854775808 still parses and is merely gone.
TEST_F(Sources, IdGrammar) {
  port.add(123, "Editor", 1001);
  struct Case {
    const char* id;
    const char* error;  // null: resolves
  } cases[] = {
      {"screen:0", nullptr},
      {"screen:1", nullptr},
      {"screen:01", "unknown_source"},
      {"screen:+1", "unknown_source"},
      {"screen:2", "unknown_source"},
      {"screen:", "unknown_source"},
      {"Screen:0", "unknown_source"},
      {"screen:-1", "unknown_source"},
      {"screen: 0", "unknown_source"},
      {"window:123", nullptr},
      {"window:+123", nullptr},
      {"window:0123", nullptr},
      {"window:", "unknown_source"},
      {"window:+", "unknown_source"},
      {"window:12a", "unknown_source"},
      {"window:++1", "unknown_source"},
      {"window:9223372036854775808", "unknown_source"},
      {"window:124", "source_gone"},
      {"window:-9223372036854775808", "source_gone"},
      {"monitor:0", "unknown_source"},
      {"", "unknown_source"},
  };
  for (const auto& c : cases) {
    auto r = resolve_source(port, c.id);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error(), c.error) << c.id;
    } else {
      EXPECT_TRUE(r.ok()) << c.id << ": " << (r.ok() ? "" : r.error());
    }
  }
  EXPECT_EQ(parse_window_handle("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_window_handle("-17"), -17);
  EXPECT_EQ(parse_screen_index("18446744073709551615"), UINT64_MAX);
  // One above the 64-bit maximum must fail, not wrap round to screen 0.
  EXPECT_FALSE(parse_screen_index("18446744073709551616"));
}

TEST_F(Sources, ResolvedScreensAndWindowsCarryTheirSoundProcess) {
  port.add(-5, "Negative handle", 1001).facts.frame = Rect{0, 0, 640, 480};
  auto w = resolve_source(port, "window:-5");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::get<WindowTarget>(w.value().target).handle, -5);
  EXPECT_EQ(w.value().name, "Negative handle");
  EXPECT_EQ(w.value().width, 640u);
  EXPECT_FALSE(w.value().exclude_tree);
  EXPECT_EQ(w.value().process_id, 1001u);

  auto s = resolve_source(port, "screen:1");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(std::get<ScreenTarget>(s.value().target).index, 1u);
  EXPECT_EQ(s.value().name, "Screen 2");
  EXPECT_TRUE(s.value().exclude_tree);
  EXPECT_EQ(s.value().process_id, static_cast<std::uint32_t>(::getpid()));
  // The optional third argument replaces the process's own pid, the default checked just above.
  EXPECT_EQ(resolve_source(port, "screen:0", 4242).value().process_id, 4242u);
  EXPECT_EQ(port.screen_grabs, 0);  // resolution lists without thumbnails
}

TEST(UnicodeText, TrimAndSanitize) {
  EXPECT_EQ(trim_unicode_space("\u2003 a b\u00A0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u3000"), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");    // é is not space
  EXPECT_EQ(trim_unicode_space("x\xE2\x80"), "x\xE2\x80");  // a cut sequence is left alone
  // Each invalid byte gets its own U+FFFD: two for the overlong C0 AF, three for ED A0 80, which
  // would encode a surrogate.
  EXPECT_EQ(sanitize_utf8("ok \xC0\xAF \xED\xA0\x80!"),
            "ok \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
}

}  // namespace
}  // namespace palvorn::share
