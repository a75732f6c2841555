// The setup step's rules: user agent, hidden start, saved zoom, and the order of its steps.
#include "startup/setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "bridge/bridge.hpp"
#include "core/tray.hpp"
#include "settings/settings.hpp"
#include "site/url_rules.hpp"
#include "support/fakes.hpp"

namespace palvorn {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

TEST(UserAgent, BrowserTextThenProductThenPlatform) {
  // The length pins the browser part on its own, so an edit to the constant shows up apart from a
  // change in how the parts are joined.
  EXPECT_EQ(kBrowserUserAgent.size(), 125u);
  EXPECT_EQ(user_agent("1.4.4"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/141.0.0.0 Safari/537.36 Edg/141.0.0.0 Palvorn/1.4.4 (windows)");
}

// The argument must match exactly, including case and both dashes, but may stand anywhere in the
// list: {"--other", "--autostart"} hides the window, while "--autostart=1" does not.
TEST(HiddenStart, OnlyAutostartWithMinimizeToTray) {
  struct Case {
    std::vector<std::string> args;
    bool minimize_to_tray;
    bool visible;
  };
  const Case cases[] = {
      {{"--autostart"}, true, false},
      {{"--autostart"}, false, true},
      {{}, true, true},
      {{"--other", "--autostart"}, true, false},
      {{"--autostart=1"}, true, true},
      {{"--Autostart"}, true, true},
      {{"-autostart"}, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_visible(c.args, c.minimize_to_tray), c.visible);
}

// A zoom close enough to 1.0 is not sent to the window at all. The cases place the limit between a
// difference of 0.0005, which is skipped on both sides of 1.0, and one of 0.002, which is applied.
// NaN is skipped too, so a plain "difference is small" test that skips only on true would fail
// here.
TEST(ApplySavedZoom, ToleranceAndNotANumber) {
  struct Case {
    double zoom;
    bool applied;
  };
  const Case cases[] = {
      {1.0, false},
      {1.0005, false},
      {0.9995, false},
      {1.002, true},
      {0.5, true},
      {3.0, true},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    SettingsStore store(std::nullopt, Settings{true, c.zoom});
    FakeWindow window;
    apply_saved_zoom(window, store);
    if (c.applied) {
      ASSERT_EQ(window.zooms.size(), 1u) << c.zoom;
      // Compared exactly: the saved factor must reach the window without rounding.
      EXPECT_EQ(window.zooms[0], c.zoom);
    } else {
      EXPECT_TRUE(window.zooms.empty()) << c.zoom;
    }
  }
}

// Records the setup step's calls; the window it "builds" becomes the app's window "main".
class RecordingShell : public SetupShell {
 public:
  // Keeps only a reference, so the app must outlive the shell.
  explicit RecordingShell(FakeApp& app) : app_(app) {}

  // The call is recorded before the failure flag is looked at, so a failing step still appears in
  // `calls` as the last one tried.
  Result<void> add_runtime_grant(const Grant& grant) override {
    calls.push_back("grant");
    grants.push_back(grant);
    if (grant_fails) return Error{"unknown permission"};
    return {};
  }
  // The window is stored under the label from the spec only on success, which lets later setup
  // steps find it through the app; after a failure both `window` and the app's map are left
  // untouched.
  Result<void> build_main_window(const MainWindowSpec& spec) override {
    calls.push_back("window");
    specs.push_back(spec);
    if (window_fails) return Error{"no window"};
    window = std::make_shared<FakeWindow>();
    // FakeWindow starts out visible, so the requested state has to be copied for a hidden start to
    // look hidden to the code under test.
    window->visible = spec.visible;
    app_.windows[spec.label] = window;
    return {};
  }
  // Fails in every test on purpose: setups that use this shell still report success and go on to
  // the tray, which shows that an error from this step does not end the setup.
  Result<void> configure_webview(Window&, const std::string& start) override {
    calls.push_back("configure " + start);
    return Error{"ignored"};
  }
  Result<void> build_tray() override {
    calls.push_back("tray");
    if (tray_fails) return Error{"no tray"};
    return {};
  }

  bool grant_fails = false;
  bool tray_fails = false;
  bool window_fails = false;
  std::vector<std::string> calls;
  std::vector<Grant> grants;
  std::vector<MainWindowSpec> specs;
  std::shared_ptr<FakeWindow> window;

 private:
  FakeApp& app_;
};

class SetupApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // settings. The folder is cleared first because an aborted run may have left one with the same
    // name.
    folder_ = std::filesystem::temp_directory_path() /
              ("palvorn-setup-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    app_->config_folder = folder_;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void write_settings(const std::string& text) { std::ofstream(folder_ / "desktop-settings.json") << text; }

  std::filesystem::path folder_;
  // Created on the test's thread, which the fake app therefore takes as its main thread; work
  // given to run_on_main from the test runs at once, without pump().
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

TEST_F(SetupApp, BuildsTheMainWindowAsSpecified) {
  write_settings("{\"minimizeToTray\": true, \"zoom\": 1.25}");
  RecordingShell shell(*app_);
  ASSERT_TRUE(setup_app(app_, shell, {"--autostart"}).ok());

  // The exact list fixes the order: the grant comes before the window exists, and the web view is
  // configured with the start address although the window itself was opened on the splash address
  // checked below.
  EXPECT_EQ(shell.calls,
            (std::vector<std::string>{"grant", "window", "configure " + start_url().href(), "tray"}));
  ASSERT_EQ(shell.grants.size(), 1u);
  EXPECT_EQ(shell.grants[0].identifier, runtime_grant().identifier);
  // Pins the size of the permission list, so adding or removing a permission has to be matched
  // here.
  EXPECT_EQ(shell.grants[0].permissions.size(), 17u);

  ASSERT_EQ(shell.specs.size(), 1u);
  const MainWindowSpec& spec = shell.specs[0];
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Palvorn");
  EXPECT_EQ(spec.url, splash_url(start_url().href(), false).href());
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(940, 500));
  EXPECT_FALSE(spec.visible);  // autostart with minimize-to-tray on
  EXPECT_TRUE(spec.centered);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.resizable);
  EXPECT_EQ(spec.background, (Rgba{16, 19, 21, 255}));
  EXPECT_EQ(spec.user_agent, user_agent("1.4.4"));
  EXPECT_EQ(spec.init_scripts, (std::vector<std::string>{desktop_object_script(false), shortcut_script(false)}));

  // The saved zoom reached the new window; the store is registered for the commands.
  EXPECT_EQ(shell.window->zooms, std::vector<double>{1.25});
  // The store must stay registered after setup_app returns, holding the value read from the file
  // and not the default.
  auto store = app_->states().lookup<SettingsStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get().zoom, 1.25);
}

// A tray host that answers when the test says so. Its blocking check is what a host still
// deciding says (absent), after a wait the start must not make.
class LateTrayHost : public TrayHost {
 public:
  // Counts its calls so that tests can demand zero; the counter is mutable because this method is
  // const.
  bool available() const override {
    ++checks;
    return false;
  }
  // Only keeps the callback. The test calls it later to play the host's answer, so whatever the
  // callback captures must still be usable after setup_app has returned.
  void when_known(std::function<void(bool)> answer) override { answers.push_back(std::move(answer)); }
  mutable int checks = 0;
  std::vector<std::function<void(bool)>> answers;
};

// No settings file is written, so minimize-to-tray has its default, on, and --autostart gives a
// hidden window. Once the host answers, the window is minimized only if there is no tray and it is
// still hidden: answer false while hidden gives one minimize; answer false after it was shown
// gives none, as does answer true.
TEST_F(SetupApp, AHiddenStartStaysHiddenUntilTheTrayHostAnswersAndIsMinimizedWithoutOne) {
  struct Case {
    const char* name;
    bool present;
    bool shown_meanwhile;  // brought up by a second start before the answer
    bool minimized;
  };
  const Case cases[] = {
      {"tray present", true, false, false},
      {"no tray", false, false, true},
      {"no tray, window already shown", false, true, false},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<LateTrayHost>();
    // Each case needs its own app, because the host and the window belong to that app's state.
    auto app = std::make_shared<FakeApp>();
    app->config_folder = folder_;
    app->states().register_state<TrayHost>(host);
    RecordingShell shell(*app);
    ASSERT_TRUE(setup_app(app, shell, {"--autostart"}).ok()) << c.name;
    // The start went on to its end without the answer, the window hidden.
    EXPECT_EQ(shell.calls.back(), "tray") << c.name;
    EXPECT_FALSE(shell.specs.at(0).visible) << c.name;
    ASSERT_EQ(host->answers.size(), 1u) << c.name;
    EXPECT_EQ(host->checks, 0) << c.name;
    EXPECT_EQ(shell.window->minimizes, 0) << c.name;
    // Set directly, without show(), so the callback has to look at the window's state when the
    // answer comes and cannot rely on what it was at the start.
    if (c.shown_meanwhile) shell.window->visible = true;
    // The expectation follows without a pump(), so the answer's effect must be complete when the
    // callback returns on the main thread.
    host->answers[0](c.present);
    EXPECT_EQ(shell.window->minimizes, c.minimized ? 1 : 0) << c.name;
  }
}

TEST_F(SetupApp, AVisibleStartDoesNotAskTheTrayHost) {
  auto host = std::make_shared<LateTrayHost>();
  app_->states().register_state<TrayHost>(host);
  write_settings("{\"minimizeToTray\": false}");
  // Two ways to a visible start with minimize-to-tray off: without the argument and with it.
  // Neither may register a callback or make the blocking check.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--autostart"}}) {
    RecordingShell shell(*app_);
    ASSERT_TRUE(setup_app(app_, shell, args).ok());
    EXPECT_TRUE(shell.specs.at(0).visible);
  }
  EXPECT_TRUE(host->answers.empty());
  EXPECT_EQ(host->checks, 0);
}

// A file that does not parse must not fail the setup. No zoom is sent because the default lies
// within the tolerance around 1.0.
TEST_F(SetupApp, UnreadableSettingsGiveDefaults) {
  write_settings("not json");
  RecordingShell shell(*app_);
  ASSERT_TRUE(setup_app(app_, shell, {"--autostart"}).ok());
  EXPECT_FALSE(shell.specs.at(0).visible);  // minimize-to-tray defaults to on
  EXPECT_TRUE(shell.window->zooms.empty());
}

// The error text of the failing step is passed on unchanged, and no later step runs: a failed
// grant means no window is built, and a failed window means no configure and no tray. Each block
// uses a fresh shell so that the recorded calls start empty.
TEST_F(SetupApp, AFailingStepEndsTheSetup) {
  {
    RecordingShell shell(*app_);
    shell.grant_fails = true;
    auto result = setup_app(app_, shell, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "unknown permission");
    EXPECT_EQ(shell.calls, std::vector<std::string>{"grant"});
  }
  {
    RecordingShell shell(*app_);
    shell.window_fails = true;
    auto result = setup_app(app_, shell, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no window");
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"grant", "window"}));
  }
  {
    RecordingShell shell(*app_);
    shell.tray_fails = true;
    auto result = setup_app(app_, shell, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no tray");
    // The tray is the last step, so the window has already been built when this failure is
    // reported.
    EXPECT_EQ(shell.calls.back(), "tray");
  }
}

}  // namespace
}  // namespace palvorn
