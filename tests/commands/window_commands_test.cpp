/*
 * Runs the page's window, zoom, reload, tray and start-at-login commands by name through the
 * dispatcher, against a fake app and window. Harness registers the settings and update state that
 * commands look up, gives each call a fresh resolver and checks for exactly one answer. The tests
 * then compare the answer with what the command left behind: recorded window calls, the settings
 * store, the saved file or an in-memory autostart store. Autostart is not part of the harness, so
 * tests that need it register it themselves. Settings are written in the background, so flush()
 * has to come before any look at the file.
 */
#include "commands/window_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart/autostart.hpp"
#include "commands/invoke.hpp"
#include "site/url_rules.hpp"
#include "settings/settings.hpp"
#include "support/fakes.hpp"
#include "support/recording_resolver.hpp"
#include "updates/status.hpp"

namespace palvorn {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::FakeWindow;
using testing::RecordingResolver;

namespace fs = std::filesystem;

// A folder that lives as long as the object. The process id keeps parallel test runs apart, and
// the object's address keeps folders apart within one process. Declare it before the Harness that
// writes into it: locals are destroyed in reverse order, so the folder then goes last.
struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / ("palvorn-commands-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
};

// Reads the bytes unchanged. A missing file gives empty text, so comparing with the expected JSON
// also fails when nothing was written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Harness {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  // Has no default because the constructor builds it from the starting settings and the optional
  // file.
  std::shared_ptr<SettingsStore> settings;

  explicit Harness(Settings initial = {}, std::optional<fs::path> file = std::nullopt)
      : settings(std::make_shared<SettingsStore>(file, initial)) {
    // The same window is both the app's `main` window and the caller of each command, so a command
    // reaches it either way.
    app->windows["main"] = window;
    // State must be in place before the first command, since a command that needs a missing state
    // object is rejected.
    app->states().register_state(settings);
    app->states().register_state(updates);
  }

  // Runs the command through the dispatcher; returns the resolver for a look at the answer.
  std::shared_ptr<RecordingResolver> invoke(std::string command, json args = json::object()) {
    auto resolver = std::make_shared<RecordingResolver>();
    EXPECT_TRUE(invoke_handler(InvokeCall{std::move(command), std::move(args), window, app, resolver}));
    // The answer is checked as soon as the handler returns, so this helper suits only commands
    // that answer before returning, not ones that finish on a worker thread.
    EXPECT_EQ(resolver->answers, 1);
    return resolver;
  }
};

// Only the sign of the step counts: 7 from 1.0 gives 1.1, and -100 from 1.25 gives 1.1. Zero
// returns to 1.0. A zoom very near a level counts as that level, so 1.0005 stepped down gives 0.9,
// not 1.0. Values beyond the ends land on the nearest end in both directions: 0.3 gives 0.5 and
// 7.5 gives 2.0.
TEST(AppZoom, StepsThroughTheLevels) {
  struct Case {
    double zoom;
    int step;
    const char* answer;
  } cases[] = {
      {1.0, 1, "1.1"},     {1.0, 7, "1.1"},   {1.0, -1, "0.9"}, {1.0, 0, "1.0"},    {1.1, 0, "1.0"},
      {2.0, 1, "2.0"},     {0.5, -1, "0.5"},  {0.5, 1, "0.67"}, {1.0005, 1, "1.1"}, {1.0005, -1, "0.9"},
      {0.3, 1, "0.5"},     {0.3, -1, "0.5"},  {7.5, 1, "2.0"},  {7.5, -1, "2.0"},   {0.9995, 1, "1.1"},
      {1.25, -100, "1.1"}, {0.67, 1, "0.75"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zoom << " step " << c.step);
    // The starting zoom is given only to the settings store, so the step is worked out from the
    // saved value and not from the window.
    Harness h(Settings{true, c.zoom});
    auto r = h.invoke("app_zoom", json{{"step", c.step}});
    EXPECT_EQ(r->fulfilled, c.answer);
    // Exact comparison works because the answer text parses to the same double as the level.
    // Answer, window and store must all agree.
    EXPECT_EQ(h.window->zoom, std::stod(c.answer));
    EXPECT_EQ(h.settings->get().zoom, std::stod(c.answer));
  }
}

TEST(AppZoom, SavesOnEverySuccessAndNothingOnAWebViewFailure) {
  TempFolder dir;
  const fs::path file = dir.path / "desktop-settings.json";
  // 2.0 is the top level, so stepping up changes nothing and the write below can't be explained by
  // a changed value.
  Harness h(Settings{false, 2.0}, file);
  EXPECT_EQ(h.invoke("app_zoom", json{{"step", 1}})->fulfilled, "2.0");
  h.settings->flush();                                       // written on the blocking pool
  EXPECT_EQ(read_file(file), settings_to_json(false, 2.0));  // unchanged value, still written

  // With the old file gone, any save after the refused zoom would show up as a new file.
  fs::remove(file);
  h.window->fail["webview_set_zoom"] = "zoom refused";
  auto r = h.invoke("app_zoom", json{{"step", -1}});
  EXPECT_EQ(r->rejection(), "zoom refused");
  // The setting may change only after the web view has accepted the zoom; otherwise the store
  // would hold a level the page doesn't show.
  EXPECT_EQ(h.settings->get().zoom, 2.0);
  // Without this wait a save still in the queue would go unnoticed.
  h.settings->flush();
  EXPECT_FALSE(fs::exists(file));
}

// The call lists fix the order: the action comes first, then the two queries that build the
// answer, so the answer shows the state after the action. Toggling needs one more query up front
// to choose its direction. Action names are case-sensitive, and an unknown one is rejected before
// the window is touched.
TEST(WindowControl, Actions) {
  struct Case {
    const char* action;
    bool maximized_before;
    std::vector<std::string> calls;
    const char* answer;  // null: rejected with "unknown_action"
  } cases[] = {
      {"drag", false, {"begin_drag", "is_maximized", "is_focused"}, R"({"maximized":false,"focused":true})"},
      {"close",
       false,
       {"close_request", "is_maximized", "is_focused"},
       R"({"maximized":false,"focused":true})"},
      {"minimize",
       false,
       {"minimize", "is_maximized", "is_focused"},
       R"({"maximized":false,"focused":true})"},
      {"toggle_maximize",
       false,
       {"is_maximized", "maximize", "is_maximized", "is_focused"},
       R"({"maximized":true,"focused":true})"},
      {"toggle_maximize",
       true,
       {"is_maximized", "unmaximize", "is_maximized", "is_focused"},
       R"({"maximized":false,"focused":true})"},
      {"state", true, {"is_maximized", "is_focused"}, R"({"maximized":true,"focused":true})"},
      {"Close", false, {}, nullptr},
      {"", false, {}, nullptr},
      {"maximize", false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Harness h;
    h.window->maximized = c.maximized_before;
    auto r = h.invoke("window_control", json{{"action", c.action}});
    EXPECT_EQ(h.window->calls, c.calls);
    if (c.answer) {
      EXPECT_EQ(r->fulfilled, c.answer);
    } else {
      EXPECT_EQ(r->rejection(), "unknown_action");
    }
  }
}

// Both calls share one harness, so the second toggle starts from the maximized state left by the
// first.
TEST(WindowControl, ToggleTwiceRestoresAndEachAnswerShowsTheNewState) {
  Harness h;
  EXPECT_EQ(h.invoke("window_control", json{{"action", "toggle_maximize"}})->fulfilled,
            R"({"maximized":true,"focused":true})");
  EXPECT_EQ(h.invoke("window_control", json{{"action", "toggle_maximize"}})->fulfilled,
            R"({"maximized":false,"focused":true})");
}

TEST(WindowControl, FailuresAndQueryFallbacks) {
  {
    Harness h;
    h.window->fail["minimize"] = "cannot minimize";
    EXPECT_EQ(h.invoke("window_control", json{{"action", "minimize"}})->rejection(), "cannot minimize");
    EXPECT_EQ(h.window->calls, std::vector<std::string>{"minimize"});  // no queries after a failure
  }
  {
    // A maximized-query failure reads "not maximized": toggling then maximizes.
    Harness h;
    h.window->maximized = true;
    // Both real values are the opposite of the fallbacks, so the expected answer can come only
    // from the fallbacks: a failed query reads as not maximized and as focused.
    h.window->focused = false;
    h.window->fail["is_maximized"] = "x";
    h.window->fail["is_focused"] = "x";
    auto r = h.invoke("window_control", json{{"action", "toggle_maximize"}});
    EXPECT_EQ(h.window->calls,
              (std::vector<std::string>{"is_maximized", "maximize", "is_maximized", "is_focused"}));
    EXPECT_EQ(r->fulfilled, R"({"maximized":false,"focused":true})");
  }
}

// An app page is reloaded in place; any other address, or none, leads to the start page. Either
// way the window goes to the loading page, which carries the target after `#to=`.
TEST(AppReload, GoesThroughTheLoadingPage) {
  const std::string start = start_url().href();
  const Url base = *Url::parse(start);
  const std::string app_page = Url::parse("/channels/1234/5678", &base)->href();
  // The first row means nothing unless this address really counts as an app page, so the test
  // stops here if the rule changes.
  ASSERT_TRUE(is_app_page(*Url::parse(app_page)));
  struct Case {
    std::string current;  // "" = the URL query fails
    std::string target;
  } cases[] = {
      {app_page, app_page},
      {start, start},
      {std::string(kLocalBase) + "index.html#to=x", start},
      {"https://example.com/channels/1", start},
      {"", start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    Harness h;
    if (c.current.empty()) {
      h.window->fail["webview_url"] = "no url";
    } else {
      h.window->url = c.current;
    }
    auto r = h.invoke("app_reload");
    EXPECT_EQ(r->fulfilled, "null");
    EXPECT_EQ(h.window->url, splash_url(c.target, false).href());
    // Checks the address form separately, since the line above would also pass if splash_url
    // itself changed.
    EXPECT_EQ(h.window->url->rfind(std::string(kLocalBase) + "index.html#to=", 0), 0u);
  }
  Harness h;
  h.window->fail["webview_navigate"] = "navigation refused";
  EXPECT_EQ(h.invoke("app_reload")->rejection(), "navigation refused");
}

TEST(OpenDevtools, AcceptedAndOpensNothing) {
  Harness h;
  EXPECT_EQ(h.invoke("open_devtools")->fulfilled, "null");
  EXPECT_TRUE(h.window->calls.empty());
}

// Start at login over a store that keeps every value in memory.
class MemoryAutostartStore : public AutostartStore {
 public:
  // Stands for the machine-level entry only: reads at user level find nothing, and deletes there
  // succeed without touching it.
  std::optional<std::string> run;
  std::optional<std::vector<std::uint8_t>> approval;
  std::optional<AutostartFault> fault;  // returned by every operation when set

  AutostartRead<std::string> read_run(AutostartLevel level) override {
    // The fault is checked before stored values, so setting it hides an entry without removing it.
    if (fault) return *fault;
    if (level == AutostartLevel::user || !run) return AutostartFault{AutostartFault::Kind::not_found, ""};
    return *run;
  }
  std::optional<AutostartFault> write_run(AutostartLevel, const fs::path& program,
                                          std::string_view arg) override {
    if (fault) return fault;
    // Uses the shared helper to build the entry, so the tests see program and argument joined as
    // `/usr/bin/palvorn --autostart`.
    run = windows_run_value(program, arg);
    return std::nullopt;
  }
  std::optional<AutostartFault> delete_run(AutostartLevel level) override {
    if (fault) return fault;
    if (level == AutostartLevel::machine) run.reset();
    return std::nullopt;
  }
  AutostartRead<std::vector<std::uint8_t>> read_approval(AutostartLevel level) override {
    if (fault) return *fault;
    if (level == AutostartLevel::user || !approval)
      return AutostartFault{AutostartFault::Kind::not_found, ""};
    return *approval;
  }
  std::optional<AutostartFault> write_approval(AutostartLevel, std::span<const std::uint8_t>) override {
    if (fault) return fault;
    // Reports not_found even with no fault set, as if no approval entry existed. Enabling start at
    // login still succeeds over this store.
    return AutostartFault{AutostartFault::Kind::not_found, ""};
  }
};

TEST(DesktopState, MembersInDeclaredOrder) {
  Harness h(Settings{false, 1.0});
  // No Autostart is registered yet, and the command still answers, with autostart as false.
  EXPECT_EQ(h.invoke("desktop_state")->fulfilled,
            R"({"version":"1.4.4","platform":"windows","minimizeToTray":false,"autostart":false,)"
            R"("update":{"status":"idle"}})");

  auto store = std::make_shared<MemoryAutostartStore>();
  h.app->states().register_state(std::make_shared<Autostart>(store, "/usr/bin/palvorn"));
  h.settings->set_minimize_to_tray(true);
  // An update without notes must still list the member, as null.
  h.updates->store_status(UpdateReady{"1.5.0", std::nullopt});
  EXPECT_EQ(h.invoke("set_autostart", json{{"on", true}})->fulfilled, "true");
  EXPECT_EQ(store->run, "/usr/bin/palvorn --autostart");
  EXPECT_EQ(h.invoke("desktop_state")->fulfilled,
            R"({"version":"1.4.4","platform":"windows","minimizeToTray":true,"autostart":true,)"
            R"("update":{"status":"ready","version":"1.5.0","notes":null}})");

  // A failing query reads as false; desktop_state never rejects.
  store->fault = AutostartFault{AutostartFault::Kind::other, "store broken"};
  // The run entry is still stored, so the false comes from the failed read alone.
  EXPECT_NE(h.invoke("desktop_state")->fulfilled->find(R"("autostart":false)"), std::string::npos);
}

// Unlike desktop_state, this command rejects when Autostart is missing or its store fails, and
// passes the store's own text to the page.
TEST(SetAutostart, PassesTheComponentsErrorsOn) {
  Harness h;
  EXPECT_EQ(h.invoke("set_autostart", json{{"on", true}})->rejection(),
            "start at login is not available on this system");

  auto store = std::make_shared<MemoryAutostartStore>();
  h.app->states().register_state(std::make_shared<Autostart>(store, "/usr/bin/palvorn"));
  store->fault = AutostartFault{AutostartFault::Kind::other, "disk on fire"};
  EXPECT_EQ(h.invoke("set_autostart", json{{"on", true}})->rejection(), "disk on fire");
  store->fault.reset();
  // Put in directly so that switching off has an entry to remove. The answer `false` is the
  // resulting state, not a sign of failure.
  store->run = "/usr/bin/palvorn --autostart";
  EXPECT_EQ(h.invoke("set_autostart", json{{"on", false}})->fulfilled, "false");
  EXPECT_EQ(store->run, std::nullopt);
}

TEST(SetMinimizeToTray, ChangesAndSavesTheSetting) {
  TempFolder dir;
  const fs::path file = dir.path / "desktop-settings.json";
  // The zoom of 1.25 must reach the file unchanged: saving one setting writes both.
  Harness h(Settings{true, 1.25}, file);
  EXPECT_EQ(h.invoke("set_minimize_to_tray", json{{"on", false}})->fulfilled, "null");
  EXPECT_FALSE(h.settings->get().minimize_to_tray);
  h.settings->flush();
  EXPECT_EQ(read_file(file), settings_to_json(false, 1.25));
}

}  // namespace
}  // namespace palvorn
