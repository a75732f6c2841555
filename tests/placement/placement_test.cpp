/*
 * Checks how a window's place, size and state are saved to a JSON file and put back at the next
 * start. A fake window stands in for the real one: its fields answer the store's queries, and its
 * log shows which changes the store asked for and in what order. In most store tests, load reads a
 * file, track restores the window or records a first entry, move and close events update that
 * entry, and save writes it out through a label lookup. The parser and the serializer are tested
 * on plain text first, and the last test covers the pure calculation of a first window's
 * rectangle.
 */
#include "placement/placement.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palvorn {
namespace {

// A window that keeps its geometry in fields and logs every change asked of it.
class FakePlacementWindow : public PlacementWindow {
 public:
  // The label is the key of the window's entry, so every file a test prepares for this window has
  // to use "main".
  std::string label() const override { return "main"; }
  Result<PhysicalSize> inner_size() override { return size; }
  Result<PhysicalPosition> outer_position() override {
    if (fail_position) return make_error("position unknown");
    return pos;
  }
  Result<bool> is_maximized() override { return maximized; }
  Result<bool> is_minimized() override { return minimized; }
  Result<bool> is_visible() override { return visible; }
  Result<bool> is_decorated() override { return decorated; }
  Result<bool> is_fullscreen() override { return fullscreen; }
  std::vector<MonitorRect> monitors() override { return screens; }
  PhysicalSize minimum_size() override { return min_size; }
  Result<void> set_decorations(bool on) override {
    log.push_back(on ? "decorations on" : "decorations off");
    decorated = on;
    return {};
  }
  Result<void> set_outer_position(PhysicalPosition p) override {
    log.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    pos = p;
    // The call re-enters the store while its restore is still running. In the maximized restore
    // case the entry holds 1280,0 but the move goes to 300,60, so a store that recorded this
    // report would change the entry and fail the snapshot comparison.
    if (store) store->on_moved(*this, p);  // window systems report the move back at once
    return {};
  }
  Result<void> set_inner_size(PhysicalSize s) override {
    // Logged before the failure check, so a refused resize still shows up as the last thing
    // attempted.
    log.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    if (fail_resize) return make_error("resize failed");
    size = s;
    return {};
  }
  // Only the flag changes. Tests that need the geometry of a maximized window set size themselves
  // or report the move by hand.
  Result<void> maximize() override {
    log.push_back("maximize");
    maximized = true;
    return {};
  }
  Result<void> set_fullscreen(bool on) override {
    log.push_back(on ? "fullscreen on" : "fullscreen off");
    fullscreen = on;
    return {};
  }
  // Leaves the visible field alone. The log line is what matters, since an unexpected show then
  // breaks an exact log comparison.
  Result<void> show_and_focus() override {
    log.push_back("show");
    return {};
  }

  PhysicalSize size{1280, 720};
  PhysicalPosition pos{100, 40};
  bool maximized = false, minimized = false, visible = false, decorated = false, fullscreen = false;
  bool fail_position = false, fail_resize = false;
  // Two monitors side by side cover x from 0 to 2559 and y from 0 to 799. The corner cases of the
  // restore test are worked out from these numbers.
  std::vector<MonitorRect> screens{{0, 0, 1280, 800}, {1280, 0, 1280, 800}};
  // A minimum of zero lets the restore test apply 100x100 unchanged; the bounding test sets a real
  // one.
  PhysicalSize min_size{0, 0};
  std::vector<std::string> log;
  // Not owned. While it is null, moves are not reported back; a test that wants the echo sets it
  // before calling track.
  WindowPlacementStore* store = nullptr;
};

// Compared byte for byte with the writer's output, so indentation, member order and the missing
// newline at the end are all part of the expected layout.
const char* kSaved = R"({
  "main": {
    "width": 1000,
    "height": 700,
    "x": 1400,
    "y": 50,
    "prev_x": 30,
    "prev_y": 20,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

TEST(WindowStateFile, WriterLayoutRoundTripsThroughTheReader) {
  auto states = parse_window_states(kSaved);
  ASSERT_TRUE(states);
  EXPECT_EQ(serialize_window_states(*states), kSaved);
  // The initializer follows the member order of the JSON text. The six numbers all differ, so two
  // swapped members cannot go unnoticed.
  EXPECT_EQ((*states)["main"], (SavedWindowState{1000, 700, 1400, 50, 30, 20, false, true, true, false}));
  EXPECT_EQ(serialize_window_states({}), "{}");
  EXPECT_EQ(parse_window_states("{}")->size(), 0u);
}

// An entry may also be an array of ten values, read by position in the same order as the object's
// members. An unknown member is skipped whole, even when its own object repeats a key, although a
// repeated known member is refused in the next test.
TEST(WindowStateFile, ArrayEntriesAndUnknownMembersAreAccepted) {
  auto states = parse_window_states(
      R"({"main": [10, 20, -5, -6, 7, 8, true, false, true, false],
          "other": {"extra": {"a": 1, "a": 2}, "width": 1, "height": 2, "x": 3, "y": 4, "prev_x": 5,
                    "prev_y": 6, "maximized": false, "visible": true, "decorated": true, "fullscreen": true}})");
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)["main"], (SavedWindowState{10, 20, -5, -6, 7, 8, true, false, true, false}));
  EXPECT_TRUE((*states)["other"].fullscreen);
}

TEST(WindowStateFile, AnyFaultDiscardsTheWholeFile) {
  const std::string good = R"("good": {"width": 1, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6,
      "maximized": false, "visible": true, "decorated": true, "fullscreen": false})";
  // Builds a file whose "main" entry lacks only fullscreen, which the caller supplies. Each of the
  // first three cases therefore has a single fault, and the valid "good" entry beside it shows
  // that no partial result is returned.
  auto entry = [](std::string members) {
    return R"({"main": {"width": 1, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6,
        "maximized": false, "visible": true, "decorated": true)" +
           members + "}, " + R"("good": [1, 2, 3, 4, 5, 6, false, true, true, false]})";
  };
  // The range cases sit one past the limit: 4294967296 is 2^32, one more than an unsigned 32-bit
  // width can hold, and 2147483648 is 2^31, one more than a signed 32-bit x can hold. The last
  // case has a valid object followed by extra text.
  const std::string faulty[] = {
      entry(""),                                                        // fullscreen missing
      entry(R"(, "fullscreen": false, "fullscreen": true)"),            // duplicate member
      entry(R"(, "fullscreen": 0)"),                                    // wrong type
      R"({"main": {"width": -1, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6, "maximized": false,
          "visible": true, "decorated": true, "fullscreen": false}})",  // negative size
      R"({"main": {"width": 4294967296, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",  // u32 range
      R"({"main": {"width": 1, "height": 2, "x": 2147483648, "y": 4, "prev_x": 5, "prev_y": 6,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",  // i32 range
      R"({"main": {"width": 1.0, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",  // float
      R"({"main": [1, 2, 3, 4, 5, 6, false, true, true]})",                                 // 9 values
      R"({"main": 5})",
      "[]",
      "",
      "{" + good + "} trailing",
  };
  for (const auto& text : faulty) EXPECT_FALSE(parse_window_states(text).has_value()) << text;
}

TEST(WindowPlacement, FirstRunRecordsThePresentStateAndChangesNothing) {
  WindowPlacementStore store;
  FakePlacementWindow w;
  w.visible = true;
  store.track(w);
  EXPECT_TRUE(w.log.empty());
  const auto entry = store.snapshot().at("main");
  // The fake reports decorated as false, yet the entry says true: that member is not taken from
  // the window. The previous position starts at 0,0 because no move has been seen.
  EXPECT_EQ(entry, (SavedWindowState{1280, 720, 100, 40, 0, 0, false, true, true, false}));
}

TEST(WindowPlacement, RestoreOrderAndMonitorCornerRule) {
  struct Case {
    SavedWindowState saved;
    std::vector<std::string> want;
  };
  // A corner is the saved position plus the saved size. At -99,-99 with 100x100 the far corner is
  // 1,1, inside the first monitor, while at -101,-101 it is -1,-1 and no move is made. At 2560,800
  // even the near corner lies just past the second monitor, since 1280 + 1280 = 2560. Size and
  // fullscreen are applied in either case.
  const Case cases[] = {
      // Visibility is not tracked, so a restore never shows the window itself.
      // Normal: position (its top-left corner is on the right monitor), size, no maximize.
      {{1000, 700, 1400, 50, 30, 20, false, true, true, false},
       {"move 1400,50", "size 1000x700", "fullscreen off"}},
      // Maximized: placed at the position from before the maximize, then maximized.
      {{1000, 700, 1280, 0, 300, 60, true, true, true, false},
       {"move 300,60", "size 1000x700", "maximize", "fullscreen off"}},
      // Only the bottom-right corner reaches a monitor: still restored.
      {{100, 100, -99, -99, 0, 0, false, false, true, false},
       {"move -99,-99", "size 100x100", "fullscreen off"}},
      // Right and bottom edges are exclusive: all corners off-screen, the window stays put.
      {{100, 100, 2560, 800, 0, 0, false, true, true, true}, {"size 100x100", "fullscreen on"}},
      {{100, 100, -101, -101, 0, 0, false, true, true, false}, {"size 100x100", "fullscreen off"}},
  };
  for (const auto& c : cases) {
    WindowPlacementStore store;
    WindowStates states{{"main", c.saved}};
    const auto file = std::filesystem::temp_directory_path() / "placement-test-restore.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // reads it.
    std::ofstream(file) << serialize_window_states(states);
    store.load(file);
    FakePlacementWindow w;
    w.store = &store;
    store.track(w);
    // The whole log is compared, so an extra, missing or reordered call fails. The fake starts
    // undecorated and every entry says decorated, which also shows that track does not restore
    // decorations.
    EXPECT_EQ(w.log, c.want);
    // The restore's own moves are not recorded.
    EXPECT_EQ(store.snapshot().at("main"), c.saved);
    std::filesystem::remove(file);
  }
}

// Calls restore directly to see its result. The entry is maximized, so the move goes to the
// previous position 0,0 and not to 10,10; after the refused resize, neither the maximize nor the
// fullscreen call may follow.
TEST(WindowPlacement, FailingOperationEndsTheRestore) {
  WindowPlacementStore store;
  const auto file = std::filesystem::temp_directory_path() / "placement-test-fail.json";
  std::ofstream(file) << serialize_window_states(
      {{"main", {1000, 700, 10, 10, 0, 0, true, true, true, false}}});
  store.load(file);
  std::filesystem::remove(file);
  FakePlacementWindow w;
  w.fail_resize = true;
  EXPECT_FALSE(store.restore(w, kTrackedWindowState));
  EXPECT_EQ(w.log, (std::vector<std::string>{"move 0,0", "size 1000x700"}));
}

TEST(WindowPlacement, MovesMaximizeMinimizeAndExitSave) {
  // Both folder levels are absent once the parent is removed, so the save further down has to
  // create them.
  const auto dir = std::filesystem::temp_directory_path() / "placement-test-save" / "com.velmora.desktop";
  std::filesystem::remove_all(dir.parent_path());
  WindowPlacementStore store;
  FakePlacementWindow w;
  store.track(w);  // records 1280x720 at 100,40

  store.on_moved(w, {200, 80});
  store.on_moved(w, {200, 80});  // the same place reported again changes nothing
  w.minimized = true;
  // If this were recorded, the next move would shift -32000,-32000 into prev_x and prev_y, and the
  // next start would place the window there.
  store.on_moved(w, {-32000, -32000});  // moves while minimized are not recorded
  w.minimized = false;

  // The user maximizes: the window system moves it, then it is maximized and resized.
  store.on_moved(w, {0, 0});
  // The order imitates a real maximize: the move to 0,0 is reported while the window still counts
  // as normal, so 0,0 becomes the position and 200,80 slides into the previous one. That pair is
  // what lets a later restore find the normal place.
  w.maximized = true;
  w.size = {1280, 800};
  store.on_close_requested(w);
  auto entry = store.snapshot().at("main");
  EXPECT_TRUE(entry.maximized);
  EXPECT_EQ(entry.width, 1280u);
  EXPECT_EQ(entry.height, 720u);  // the normal size stays
  EXPECT_EQ(entry.prev_x, 200);
  EXPECT_EQ(entry.prev_y, 80);

  // The save asks for a live window by label, and null means that there is none under that label.
  ASSERT_TRUE(store.save(
      dir, [&](std::string_view label) -> PlacementWindow* { return label == "main" ? &w : nullptr; }));
  std::ifstream in(dir / ".window-state.json");
  std::stringstream text;
  text << in.rdbuf();
  auto saved = parse_window_states(text.str());
  ASSERT_TRUE(saved);
  // The position 0,0 comes from the reported moves, because the fake's own pos is still 100,40.
  // For a maximized window the save must not replace the recorded geometry with what the window
  // answers.
  EXPECT_EQ(saved->at("main"), (SavedWindowState{1280, 720, 0, 0, 200, 80, true, true, true, false}));

  // The next start puts it at the normal place and size, then maximizes it.
  WindowPlacementStore next;
  next.load(dir / ".window-state.json");
  FakePlacementWindow again;
  next.track(again);
  EXPECT_EQ(again.log,
            (std::vector<std::string>{"move 200,80", "size 1280x720", "maximize", "fullscreen off"}));

  // A failing query during the save leaves the old file as it was.
  w.fail_position = true;
  // Without the maximized flag the window counts as normal, so the save has to ask for its
  // position, and that is the query set to fail.
  w.maximized = false;
  EXPECT_FALSE(store.save(dir, [&](std::string_view) -> PlacementWindow* { return &w; }));
  std::ifstream again_in(dir / ".window-state.json");
  std::stringstream again_text;
  again_text << again_in.rdbuf();
  EXPECT_EQ(again_text.str(), text.str());
  std::filesystem::remove_all(dir.parent_path());
}

// The window now reports the geometry of its minimized form, 160x28 at -32000,-32000. The close
// handler has to notice the minimized state and keep what track recorded, 1280x720 at 100,40.
TEST(WindowPlacement, QuitWhileMinimizedKeepsTheNormalPlace) {
  WindowPlacementStore store;
  FakePlacementWindow w;
  store.track(w);
  w.minimized = true;
  w.size = {160, 28};
  w.pos = {-32000, -32000};
  store.on_close_requested(w);
  const auto entry = store.snapshot().at("main");
  EXPECT_EQ(entry.width, 1280u);
  EXPECT_EQ(entry.x, 100);
  EXPECT_FALSE(entry.maximized);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each side is bounded on its own, so 8192x600 on a 1280x800 monitor becomes 1280x600. The largest
// monitor is chosen by area: 2000x100 covers 200,000 pixels and 1200x1000 covers 1,200,000, so
// 5000x5000 becomes 1200x1000. A size below the minimum is raised, 10x10 to 940x500.
TEST(WindowPlacement, RestoredSizeIsBoundedByTheLargestMonitorAndTheMinimum) {
  struct Case {
    std::uint32_t width, height;
    std::vector<MonitorRect> screens;
    const char* want;
  } cases[] = {
      // Far too large (a crash in the renderer if applied): the largest monitor's full size.
      {100000, 100000, {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}}, "size 1920x1080"},
      {8192, 600, {{0, 0, 1280, 800}}, "size 1280x600"},
      // Largest by area, not by one side.
      {5000, 5000, {{0, 0, 2000, 100}, {2000, 0, 1200, 1000}}, "size 1200x1000"},
      // Below the window's minimum.
      {10, 10, {{0, 0, 1280, 800}}, "size 940x500"},
      // Sizes that fit stay as they are.
      {1000, 700, {{0, 0, 1280, 800}}, "size 1000x700"},
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("placement-test-bound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::ofstream(dir / ".window-state.json")
        << serialize_window_states({{"main", {c.width, c.height, 10, 10, 0, 0, false, true, true, false}}});
    WindowPlacementStore store;
    store.load(dir / ".window-state.json");
    FakePlacementWindow w;
    w.screens = c.screens;
    w.min_size = {940, 500};
    // The size checked in the written file therefore comes from the store's entry, not from the
    // value the fake accepted a moment ago.
    w.maximized = true;  // the exit save keeps the entry's size for a maximized window
    store.track(w);
    // Position 10,10 is on a monitor in every case, so the first log line is the move and the
    // second is the size. Stopping here keeps the index below within range.
    ASSERT_GE(w.log.size(), 2u);
    EXPECT_EQ(w.log[1], c.want);
    // What is written back is the bounded size too, so a bad file does not outlive one run.
    ASSERT_TRUE(store.save(dir, [&](std::string_view) -> PlacementWindow* { return &w; }));
    auto saved = parse_window_states(read_text(dir / ".window-state.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(
        "size " + std::to_string(saved->at("main").width) + "x" + std::to_string(saved->at("main").height),
        c.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(WindowPlacement, TheFileIsReplacedWholeAndALinkIsNotFollowed) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("placement-test-replace-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "victim") << "not the client's";
  // A writer that simply opened this name would follow the link and overwrite the victim. The save
  // must put a new regular file under the name instead.
  std::filesystem::create_symlink(dir / "victim", dir / ".window-state.json");

  WindowPlacementStore store;
  FakePlacementWindow w;
  store.track(w);
  auto find = [&](std::string_view) -> PlacementWindow* { return &w; };
  ASSERT_TRUE(store.save(dir, find));
  EXPECT_EQ(read_text(dir / "victim"), "not the client's");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / ".window-state.json"));
  const std::string written = read_text(dir / ".window-state.json");
  ASSERT_TRUE(parse_window_states(written));

  // A write that fails half-way (here: a file-size limit below the file's size) leaves the old
  // file whole and no temporary file behind.
  w.pos = {300, 300};
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process. Once it is ignored, a write past the limit fails with
  // an error that the save can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards without special
  // rights.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are restored, so that a
  // failed check cannot leave later tests under the 16-byte limit.
  const bool saved = static_cast<bool>(store.save(dir, find));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_text(dir / ".window-state.json"), written);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. A leftover temporary file would appear as a third
  // name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".window-state.json", "victim"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace palvorn

namespace palvorn {
namespace {

TEST(FirstWindowRect, FitsAndCentresInTheWorkArea) {
  const PhysicalSize built_in{1280, 800}, minimum{940, 500};
  struct Case {
    const char* what;
    MonitorRect area;
    WindowRect expected;
  };
  // Rectangles are x, y, width, height. On the roomy screen the spare room is halved: (1920 -
  // 1280) / 2 = 320 and (1080 - 800) / 2 = 140. The area's origin is then added, so -1920 + 320 =
  // -1600 on the screen to the left. When even the minimum does not fit, the right edges are
  // aligned, 800 - 940 = -140, and the top stays at 0.
  const Case cases[] = {
      {"roomy screen", {0, 0, 1920, 1080}, {320, 140, 1280, 800}},
      {"exactly the size: no off-by-one", {0, 0, 1280, 800}, {0, 0, 1280, 800}},
      {"too short: shrunk to the height", {0, 0, 1366, 768}, {43, 0, 1280, 768}},
      {"a panel on top", {0, 24, 1366, 744}, {43, 24, 1280, 744}},
      {"second monitor", {1280, 0, 1280, 800}, {1280, 0, 1280, 800}},
      {"odd room rounds toward the start", {0, 0, 1281, 801}, {0, 0, 1280, 800}},
      {"below the minimum: title bar and right edge kept on screen", {0, 0, 800, 480}, {-140, 0, 940, 500}},
      {"left of the origin", {-1920, -100, 1920, 1080}, {-1600, 40, 1280, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_window_rect(c.area, built_in, minimum), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace palvorn
