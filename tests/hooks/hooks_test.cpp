#include "main/hooks.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "main/webview_pid.hpp"

namespace palvorn {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

constexpr std::string_view kStart = "https://palvorn.app/channels/@me";

// Services over fake URL rules: the app is everything under /channels/ of the site.
struct Recorder {
  std::vector<std::string> opened, stops, zooms, events;
  bool minimize_to_tray = true;
  bool capture_supported = false;

  HookServices services() {
    HookServices s;
    s.is_app_page = [](std::string_view u) { return u.starts_with("https://palvorn.app/channels/"); };
    s.is_local_page = [](std::string_view u) { return u.starts_with("palvorn://localhost/"); };
    s.splash_url = [](std::string_view target, bool offline) {
      return "palvorn://localhost/index.html#to=" + std::string(target) + (offline ? "&offline=1" : "");
    };
    s.open_with_default_handler = [this](const std::string& u) { opened.push_back(u); };
    s.minimize_to_tray = [this] { return minimize_to_tray; };
    s.apply_saved_zoom = [this](const AppHandle&, Window& w) { zooms.push_back(w.label()); };
    s.stop_share_in_background = [this](const AppHandle&, std::string reason) { stops.push_back(reason); };
    s.window_capture_supported = [this] { return capture_supported; };
    s.emit_desktop_event = [this](const AppHandle&, std::string kind, nlohmann::json data) {
      events.push_back(kind + " " + data.dump());
    };
    return s;
  }
};

TEST(Navigation, AppLocalAndInertSchemesStayEverythingElseGoesOutside) {
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
  };
  const Case cases[] = {
      {"https://palvorn.app/channels/@me", true, false},
      {"palvorn://localhost/index.html#to=x", true, false},
      {"about:blank", true, false},
      {"data:text/html,hi", true, false},
      {"blob:https://palvorn.app/1234", true, false},
      {"https://palvorn.app/", false, true},
      {"https://palvorn.app/download", false, true},
      {"http://other.example/page", false, true},
      {"HTTPS://Other.example/", false, true},
      {"mailto:someone@example.com", false, true},
      {"tel:+15551234", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(on_navigation(r.services(), c.url), c.allowed) << c.url;
    EXPECT_EQ(r.opened.size(), c.opened ? 1u : 0u) << c.url;
  }
}

TEST(Navigation, SchemesAreReadAsAUrlParserReadsThem) {
  EXPECT_EQ(url_scheme("  \tHTTPS://x"), "https");
  EXPECT_EQ(url_scheme("ht\ntp://x"), "http");
  EXPECT_EQ(url_scheme("web+app:x"), "web+app");
  EXPECT_EQ(url_scheme("1http://x"), "");
  EXPECT_EQ(url_scheme("/relative"), "");
}

TEST(NewWindow, AppPagesLoadInMainOthersOpenOutside) {
  auto app = std::make_shared<FakeApp>();
  auto main = std::make_shared<FakeWindow>("main");
  app->windows["main"] = main;
  Recorder r;
  const auto s = r.services();
  on_new_window(app, s, "https://palvorn.app/channels/42");
  on_new_window(app, s, "https://elsewhere.example/");
  on_new_window(app, s, "file:///tmp/x");
  EXPECT_EQ(main->navigations, std::vector<std::string>{"https://palvorn.app/channels/42"});
  EXPECT_EQ(r.opened, std::vector<std::string>{"https://elsewhere.example/"});
  // A failed navigation is ignored; without the window nothing happens.
  main->fail_navigate = true;
  on_new_window(app, s, "https://palvorn.app/channels/43");
  app->windows.clear();
  on_new_window(app, s, "https://palvorn.app/channels/44");
  EXPECT_EQ(main->navigations.size(), 2u);
}

TEST(PageLoad, StartStopsTheShareFinishAppliesZoom) {
  auto app = std::make_shared<FakeApp>();
  FakeWindow main("main");
  Recorder r;
  on_page_load(app, r.services(), main, PageLoad::started);
  on_page_load(app, r.services(), main, PageLoad::finished);
  EXPECT_EQ(r.stops, std::vector<std::string>{"page_reloaded"});
  EXPECT_EQ(r.zooms, std::vector<std::string>{"main"});
}

TEST(Permissions, AnswersByKindPageAndNativeCapture) {
  using K = PermissionKind;
  using A = PermissionAnswer;
  struct Case {
    K kind;
    std::optional<std::string> url;
    bool capture;
    A want;
  };
  const std::string app_url = "https://palvorn.app/channels/@me";
  const std::string foreign = "https://other.example/";
  const Case cases[] = {
      {K::microphone, app_url, false, A::allow},        {K::camera, app_url, true, A::allow},
      {K::notifications, app_url, false, A::allow},     {K::microphone, foreign, false, A::use_default},
      {K::camera, std::nullopt, false, A::use_default},  // unreadable URL: not an app page
      {K::screen_capture, app_url, true, A::deny},      {K::screen_capture, foreign, true, A::deny},
      {K::screen_capture, app_url, false, A::allow},    {K::screen_capture, foreign, false, A::use_default},
      {K::geolocation, app_url, false, A::use_default}, {K::clipboard_read, app_url, false, A::use_default},
      {K::autoplay, app_url, false, A::use_default},    {K::other, app_url, false, A::use_default},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.capture_supported = c.capture;
    FakeWindow w("main");
    w.url = c.url;
    EXPECT_EQ(on_permission_request(r.services(), w, c.kind), c.want)
        << static_cast<int>(c.kind) << " " << c.url.value_or("(none)");
  }
}

TEST(Permissions, EngineFeaturesMapOntoKinds) {
  using F = WebFeature;
  using K = PermissionKind;
  EXPECT_EQ(permission_kind_for(F::notifications), K::notifications);
  EXPECT_EQ(permission_kind_for(F::geolocation), K::geolocation);
  EXPECT_EQ(permission_kind_for(F::media_audio_capture), K::microphone);
  EXPECT_EQ(permission_kind_for(F::media_video_capture), K::camera);
  EXPECT_EQ(permission_kind_for(F::media_audio_video_capture), K::microphone);
  EXPECT_EQ(permission_kind_for(F::desktop_video_capture), K::screen_capture);
  EXPECT_EQ(permission_kind_for(F::desktop_audio_video_capture), K::screen_capture);
  EXPECT_EQ(permission_kind_for(F::mouse_lock), K::other);
}

TEST(NavigationCompleted, FailureRuleForEachEngineOutcome) {
  using S = WebLoadStatus;
  using D = WebErrorDomain;
  struct Case {
    S status;
    D domain;
    int code;
    bool failed;
  };
  // As the engine reports them: HTTP answers in the status-code domain, network errors as
  // negative codes.
  const Case cases[] = {
      {S::succeeded, D::http_status, 200, false},
      {S::failed, D::http_status, 404, false},
      {S::failed, D::http_status, 500, false},
      {S::failed, D::http_status, 401, false},
      {S::failed, D::http_status, 502, true},
      {S::failed, D::http_status, 503, true},
      {S::failed, D::http_status, 504, true},
      {S::succeeded, D::http_status, 503, true},  // a gateway answer fails whatever else
      {S::failed, D::connection, -102, true},     // refused
      {S::failed, D::connection, -105, true},     // name not resolved
      {S::failed, D::dns, -137, true},
      {S::failed, D::certificate, -202, true},
      {S::failed, D::internal, -3, false},      // cancelled by a newer navigation
      {S::failed, D::connection, -103, false},  // connection aborted
      {S::failed, D::http, -338, false},        // credentials wanted
      {S::failed, D::connection, -127, false},  // proxy credentials wanted
      {S::stopped, D::none, 0, false},
  };
  for (const auto& c : cases) {
    auto completion = load_completion(c.status, c.domain, c.code);
    ASSERT_TRUE(completion);
    EXPECT_EQ(load_failed(*completion), c.failed) << static_cast<int>(c.status) << "/" << c.code;
  }
  EXPECT_FALSE(load_completion(S::started, D::none, 0));
}

TEST(NavigationCompleted, FailedLoadGoesToTheOfflinePageWithItsTarget) {
  struct Case {
    std::optional<std::string> source;
    LoadCompletion completion;
    std::vector<std::string> want;
    bool ok;
    std::optional<std::string> reported = std::nullopt;
  };
  const std::string page = "https://palvorn.app/channels/7";
  const std::string splash = "palvorn://localhost/index.html#to=";
  const Case cases[] = {
      {page, {false, 0, 503}, {splash + page + "&offline=1"}, true},
      {page, {false, 12, 0}, {splash + page + "&offline=1"}, true},
      {page, {false, 0, 404}, {}, true},
      {page, {false, 14, 0}, {}, true},
      {"https://foreign.example/x", {false, 12, 0}, {splash + std::string(kStart) + "&offline=1"}, true},
      {"palvorn://localhost/index.html#to=x", {false, 12, 0}, {}, true},  // never itself
      {std::nullopt, {false, 12, 0}, {}, false},                          // source unreadable
      // A failed navigation leaves the previous page on screen: the report's URL counts.
      {"palvorn://localhost/index.html", {false, 12, 0}, {splash + page + "&offline=1"}, true, page},
      {page, {false, 12, 0}, {}, true, "palvorn://localhost/index.html"},
      {std::nullopt, {false, 0, 503}, {splash + page + "&offline=1"}, true, page},
  };
  for (const auto& c : cases) {
    Recorder r;
    FakeWindow w("main");
    w.url = c.source;
    std::optional<std::string_view> reported;
    if (c.reported) reported = *c.reported;
    auto result = on_navigation_completed(r.services(), kStart, w, c.completion, reported);
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(w.navigations, c.want) << c.source.value_or("(none)");
  }
  Recorder r;
  FakeWindow w("main");
  w.url = page;
  w.fail_navigate = true;
  EXPECT_EQ(on_navigation_completed(r.services(), kStart, w, {false, 0, 502}).error(), "navigate failed");
}

TEST(WindowEvents, FocusAndMaximizedChangesOnlyAndCloseToTray) {
  auto app = std::make_shared<FakeApp>();
  FakeWindow main("main");
  Recorder r;
  const auto s = r.services();
  last_maximized = false;

  main.focused = false;
  on_window_event(app, s, main, WindowEventKind::focus_changed);
  main.focused = std::nullopt;  // unreadable focus reads focused
  on_window_event(app, s, main, WindowEventKind::focus_changed);
  on_window_event(app, s, main, WindowEventKind::resized);  // still not maximized
  main.maximized = true;
  on_window_event(app, s, main, WindowEventKind::resized);
  on_window_event(app, s, main, WindowEventKind::resized);
  main.maximized = std::nullopt;  // unreadable reads not maximized: a change back
  on_window_event(app, s, main, WindowEventKind::resized);
  on_window_event(app, s, main, WindowEventKind::other);
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          R"(window {"focused":false,"maximized":false})",
                          R"(window {"focused":true,"maximized":false})",
                          R"(window {"focused":true,"maximized":true})",
                          R"(window {"focused":true,"maximized":false})",
                      }));

  EXPECT_TRUE(on_window_event(app, s, main, WindowEventKind::close_requested));
  EXPECT_EQ(main.hides, 1);
  r.minimize_to_tray = false;
  EXPECT_FALSE(on_window_event(app, s, main, WindowEventKind::close_requested));
  EXPECT_EQ(main.hides, 1);

  FakeWindow other("other");
  r.events.clear();
  r.minimize_to_tray = true;
  EXPECT_FALSE(on_window_event(app, s, other, WindowEventKind::close_requested));
  on_window_event(app, s, other, WindowEventKind::focus_changed);
  EXPECT_TRUE(r.events.empty());
}

TEST(WebviewPid, AnUnknownPidNeverReplacesAKnownOne) {
  store_webview_browser_pid(0);
  EXPECT_EQ(webview_browser_pid.load(), 0u);
  store_webview_browser_pid(4242);
  store_webview_browser_pid(0);
  EXPECT_EQ(webview_browser_pid.load(), 4242u);
}

}  // namespace
}  // namespace palvorn
