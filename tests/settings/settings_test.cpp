#include "settings/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace palvorn {
namespace {

namespace fs = std::filesystem;

const Settings kDefaults{true, 1.0};

// A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "palvorn-settings-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseSettings, AcceptsBothFormsAndDefaultsMissingMembers) {
  const std::pair<std::string, Settings> cases[] = {
      {R"({"minimizeToTray": false, "zoom": 1.25})", {false, 1.25}},
      {R"({"zoom": 1.5, "minimizeToTray": false})", {false, 1.5}},
      {"{}", kDefaults},
      {R"({"minimizeToTray": false})", {false, 1.0}},
      {R"({"zoom": 0.8})", {true, 0.8}},
      {"[]", kDefaults},
      {"[false]", {false, 1.0}},
      {"[false, 1.5]", {false, 1.5}},
      // Integer zoom is taken as a double; zoom is not clamped on load.
      {R"({"zoom": 2})", {true, 2.0}},
      {R"({"zoom": -3})", {true, -3.0}},
      {R"({"zoom": 7.5})", {true, 7.5}},
      {R"({"zoom": 100000000000000000000})", {true, 1e20}},
      // Other members are skipped whatever they hold, duplicates among them included.
      {R"({"minimizeToTray": false, "theme": "dark"})", {false, 1.0}},
      {R"({"a": 1, "a": [null, {"zoom": "x", "zoom": 2}], "zoom": 1.5})", {true, 1.5}},
      // Keys compare after unescaping.
      {R"({"zo\u006fm": 1.5})", {true, 1.5}},
      // White space around the value.
      {" \t\r\n{\"zoom\": 1.5} \t\r\n", {true, 1.5}},
      // 127 levels, the outer object included, is still within the limit.
      {R"({"x": )" + nested(126) + R"(, "zoom": 1.5})", {true, 1.5}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Settings got = parse_settings(text);
    EXPECT_EQ(got.minimize_to_tray, expected.minimize_to_tray);
    EXPECT_EQ(got.zoom, expected.zoom);
  }
}

TEST(ParseSettings, AnyFaultGivesBothDefaults) {
  // Each case would otherwise set minimizeToTray false, so a partial read shows up.
  const std::string cases[] = {
      "",
      " \n\t",
      "null",
      "false",
      "1.5",
      R"("text")",
      "\xEF\xBB\xBF{\"minimizeToTray\": false}",  // byte-order mark
      "\f{\"minimizeToTray\": false}",            // form feed is not JSON white space
      "[false, 1.5, 0]",                          // a third element
      "[1.5]",
      "[false, true]",
      "[false, null]",
      R"({"minimizeToTray": false, "zoom": "1.5"})",
      R"({"minimizeToTray": false, "zoom": null})",
      R"({"minimizeToTray": 0})",
      R"({"minimizeToTray": "false"})",
      R"({"minimizeToTray": false, "zoom": 1.5, "zoom": 1.5})",
      R"({"minimizeToTray": false, "minimizeToTray": false})",
      R"({"minimizeToTray": false, "zoom": [1.5]})",
      R"({"minimizeToTray": false} x)",
      R"({"minimizeToTray": false}{})",
      R"({"minimizeToTray": false},)",
      R"({"minimizeToTray": false,})",
      R"({"minimizeToTray": false, /* note */ "zoom": 1})",
      R"({'minimizeToTray': false})",
      R"({"minimizeToTray": false, "zoom": 01})",
      R"({"minimizeToTray": false, "zoom": NaN})",
      R"({"minimizeToTray": false, "zoom": 1e400})",  // outside the double range
      R"({"minimizeToTray": false, "zoom": -1e309})",
      R"({"minimizeToTray": false, "skin": "\xff"})",  // not UTF-8
      R"({"minimizeToTray": false, "skin": "a)"
      "\x01"
      R"("})",  // raw control character
      R"({"minimizeToTray": false)",
      std::string(R"({"minimizeToTray": false, "x": )") + nested(127) + "}",  // 128 levels
      std::string(R"({"minimizeToTray": false, "x": )") + nested(100000) + "}",
      std::string("{\"minimizeToTray\": false}\0", 26),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    Settings got = parse_settings(text);
    EXPECT_EQ(got.minimize_to_tray, true);
    EXPECT_EQ(got.zoom, 1.0);
  }
}

TEST(SettingsToJson, WritesTheExactFourLineFile) {
  const std::string expected = "{\n  \"minimizeToTray\": false,\n  \"zoom\": 1.25\n}";
  EXPECT_EQ(settings_to_json(false, 1.25), expected);
  EXPECT_EQ(expected.size(), 45u);
  EXPECT_EQ(settings_to_json(true, 1.0), "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.0\n}");
  EXPECT_EQ(settings_to_json(true, 2.0), "{\n  \"minimizeToTray\": true,\n  \"zoom\": 2.0\n}");
  EXPECT_EQ(settings_to_json(true, 1.1), "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.1\n}");
  EXPECT_EQ(settings_to_json(true, std::numeric_limits<double>::quiet_NaN()),
            "{\n  \"minimizeToTray\": true,\n  \"zoom\": null\n}");
  // What is written reads back as the same values.
  for (double zoom : {0.5, 0.67, 1.0, 1.1, 7.5, 1e16, 1.5e-7, -0.0, 0.1 + 0.2}) {
    Settings back = parse_settings(settings_to_json(false, zoom));
    EXPECT_FALSE(back.minimize_to_tray);
    EXPECT_EQ(back.zoom, zoom);
    EXPECT_EQ(std::signbit(back.zoom), std::signbit(zoom));
  }
}

TEST(SettingsTempPath, ReplacesTheExtension) {
  EXPECT_EQ(settings_temp_path("/c/com.velmora.desktop/desktop-settings.json"),
            fs::path("/c/com.velmora.desktop/desktop-settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("desktop-settings.json"), fs::path("desktop-settings.json.tmp"));
}

TEST(SettingsStore, WithoutAFileHasDefaultsAndWritesNothingUntilAChange) {
  TempDir dir;
  const fs::path config = dir.path() / "config" / "com.velmora.desktop";
  auto store = load_settings_store(config);
  EXPECT_EQ(store->get(), kDefaults);
  ASSERT_TRUE(store->path().has_value());
  EXPECT_EQ(*store->path(), config / "desktop-settings.json");
  EXPECT_FALSE(fs::exists(dir.path() / "config"));

  // The missing folder is created at the first save, along with its ancestors.
  store->set_minimize_to_tray(false);
  store->set_zoom(1.25);
  EXPECT_EQ(store->get(), (Settings{false, 1.25}));
  store->flush();  // the writing happens on the blocking pool
  EXPECT_EQ(read_file(config / "desktop-settings.json"),
            "{\n  \"minimizeToTray\": false,\n  \"zoom\": 1.25\n}");
  EXPECT_FALSE(fs::exists(config / "desktop-settings.json.tmp"));
  EXPECT_EQ(load_settings_store(config)->get(), (Settings{false, 1.25}));
}

TEST(SettingsStore, SaveRewritesTheWholeFileWithOnlyTheTwoKeys) {
  TempDir dir;
  const fs::path file = dir.path() / "desktop-settings.json";
  write_file(file, R"({"minimizeToTray": false, "theme": "dark", "zoom": 2})");
  auto store = load_settings_store(dir.path());
  EXPECT_EQ(store->get(), (Settings{false, 2.0}));
  store->update([](Settings& s) { s.minimize_to_tray = true; });
  store->flush();
  EXPECT_EQ(read_file(file), "{\n  \"minimizeToTray\": true,\n  \"zoom\": 2.0\n}");
}

TEST(SettingsStore, UnreadableFileGivesDefaultsAndIsReplacedByTheNextSave) {
  TempDir dir;
  const fs::path file = dir.path() / "desktop-settings.json";
  write_file(file, R"({"minimizeToTray": false, "zoom": 1.5, "zoom": 1.5})");
  auto store = load_settings_store(dir.path());
  EXPECT_EQ(store->get(), kDefaults);
  EXPECT_EQ(read_file(file), R"({"minimizeToTray": false, "zoom": 1.5, "zoom": 1.5})");  // left alone on load
  store->set_zoom(1.1);
  store->flush();
  EXPECT_EQ(read_file(file), "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.1\n}");

  // A folder where the file should be reads as defaults too.
  TempDir other;
  fs::create_directory(other.path() / "desktop-settings.json");
  EXPECT_EQ(load_settings_store(other.path())->get(), kDefaults);
}

TEST(SettingsStore, FailedSaveKeepsTheOldFileAndTheNewValueInMemory) {
  TempDir dir;
  const fs::path file = dir.path() / "desktop-settings.json";
  const std::string old = settings_to_json(false, 1.5);
  write_file(file, old);
  fs::create_directory(dir.path() / "desktop-settings.json.tmp");
  auto store = load_settings_store(dir.path());
  store->set_zoom(0.8);
  EXPECT_EQ(store->get(), (Settings{false, 0.8}));
  store->flush();
  EXPECT_EQ(read_file(file), old);
  EXPECT_TRUE(fs::is_directory(dir.path() / "desktop-settings.json.tmp"));

  // Once the way is clear the next change is saved, overwriting a leftover temporary file.
  fs::remove(dir.path() / "desktop-settings.json.tmp");
  write_file(dir.path() / "desktop-settings.json.tmp", "leftover from a crash, longer than the new file");
  store->set_minimize_to_tray(true);
  store->flush();
  EXPECT_EQ(read_file(file), settings_to_json(true, 0.8));
  EXPECT_FALSE(fs::exists(dir.path() / "desktop-settings.json.tmp"));
}

TEST(SettingsStore, AFailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder where the file should be: the temporary file is written, the rename fails.
  fs::create_directories(dir.path() / "desktop-settings.json" / "x");
  auto store = load_settings_store(dir.path());
  store->set_zoom(1.5);
  store->flush();
  EXPECT_EQ(store->get(), (Settings{true, 1.5}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "desktop-settings.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "desktop-settings.json.tmp"));
}

TEST(SettingsStore, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  write_file(dir.path() / "victim", "untouched");
  fs::create_symlink(dir.path() / "victim", dir.path() / "desktop-settings.json.tmp");
  auto store = load_settings_store(dir.path());
  store->set_zoom(1.5);
  store->flush();
  EXPECT_EQ(read_file(dir.path() / "victim"), "untouched");
  // The link is cleared away, so the next change reaches the file.
  store->set_zoom(2.0);
  store->flush();
  EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), settings_to_json(true, 2.0));
}

// A change never waits for the disk: with the temporary name a FIFO nobody reads, a write blocks
// until the test opens it. Changes made meanwhile return at once and coalesce into one later write.
TEST(SettingsStore, ChangesDoNotWaitForTheDiskAndTheLatestValuesWin) {
  TempDir dir;
  const fs::path temp = dir.path() / "desktop-settings.json.tmp";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  auto store = load_settings_store(dir.path());

  std::promise<void> changed;
  auto done = changed.get_future();
  std::thread changer([&] {
    for (double z : {1.1, 1.2, 1.3, 1.4}) store->set_zoom(z);
    changed.set_value();
  });
  // Setting four values takes microseconds unless a change waits for the blocked write; the
  // deadline only keeps a failure from hanging.
  const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a change waited for the disk";
  EXPECT_EQ(store->get(), (Settings{true, 1.4}));

  // Let the blocked write through.
  std::string first;
  {
    const int fd = ::open(temp.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) first.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  changer.join();
  store->flush();
  // The blocked write held whichever values were latest when the writer took them; a FIFO cannot
  // be synced, so that save failed. What was changed after it was written once, the latest values.
  const std::vector<std::string> values = {settings_to_json(true, 1.1), settings_to_json(true, 1.2),
                                           settings_to_json(true, 1.3), settings_to_json(true, 1.4)};
  EXPECT_NE(std::find(values.begin(), values.end(), first), values.end()) << first;
  if (first != values.back()) {
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), values.back());
  }
  EXPECT_FALSE(fs::exists(temp));
}

// The process can end right after a change (the installer's start, a fatal error) with the
// blocking pool busy elsewhere: flush writes the change itself instead of waiting for the pool.
TEST(SettingsStore, FlushWritesWhileTheBlockingPoolIsBusy) {
  TempDir dir;
  auto store = load_settings_store(dir.path());
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // More tasks than the pool has threads: the save queued after them cannot run until the gate opens.
  const unsigned busy = std::max(64u, 4 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < busy; ++i) boost::asio::post(rt::blocking(), [open] { open.wait(); });

  store->set_zoom(1.25);
  auto flushed = std::async(std::launch::async, [&] { store->flush(); });
  // A write of a few bytes; the deadline only keeps a failure from hanging.
  const bool returned = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const std::string on_disk = read_file(dir.path() / "desktop-settings.json");
  gate.set_value();
  flushed.wait();
  EXPECT_TRUE(returned) << "flush waited for the blocking pool";
  EXPECT_EQ(on_disk, settings_to_json(true, 1.25));
}

TEST(SettingsStore, WithoutAConfigFolderChangesStayInMemory) {
  auto store = load_settings_store(std::nullopt);
  EXPECT_FALSE(store->path().has_value());
  store->set_zoom(1.5);
  EXPECT_EQ(store->get(), (Settings{true, 1.5}));
}

class FakeApp : public App {
 public:
  explicit FakeApp(std::optional<fs::path> folder) : folder_(std::move(folder)) {}
  std::shared_ptr<Window> find_window(std::string_view) override { return nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void exit(int) override {}
  std::optional<fs::path> user_config_folder() const override { return folder_; }

 private:
  std::optional<fs::path> folder_;
};

TEST(LoadSettings, RegistersOnceFromTheAppsConfigFolder) {
  TempDir dir;
  write_file(dir.path() / "desktop-settings.json", "[false, 0.9]");
  FakeApp app(dir.path());
  auto store = load_settings(app);
  EXPECT_EQ(store->get(), (Settings{false, 0.9}));
  EXPECT_EQ(app.states().lookup<SettingsStore>(), store);

  // A second load keeps the registered store and discards what it read.
  write_file(dir.path() / "desktop-settings.json", "[true, 1.5]");
  EXPECT_EQ(load_settings(app), store);
  EXPECT_EQ(app.states().lookup<SettingsStore>()->get(), (Settings{false, 0.9}));
}

}  // namespace
}  // namespace palvorn
