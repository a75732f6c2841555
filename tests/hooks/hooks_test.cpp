/*
 * Exercises the window hooks against fakes: where a navigation or new window may go, what a page
 * load stops and applies, how permissions are answered, and what window events report. Recorder
 * puts the fakes in a FakeApp's state registry before a hook is called, and the tests then read
 * what the hook returned and what the fakes recorded. The rules for finished navigations take a
 * window and a set of page rules instead of the app, so those tests run without a Recorder. Most
 * hook effects show as soon as the call returns, but the stop of a share arrives from the runtime
 * and has to be waited for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/link_opener.hpp"
#include "core/page_events.hpp"
#include "core/tray.hpp"
#include "hooks/navigation.hpp"
#include "hooks/page_load.hpp"
#include "hooks/permission_request.hpp"
#include "hooks/window_events.hpp"
#include "settings/settings.hpp"
#include "share/session.hpp"
#include "share/share.hpp"
#include "share/video.hpp"
#include "site/url_rules.hpp"
#include "support/fakes.hpp"

namespace palvorn {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

// The start page given to on_navigation_completed. It stands in as the target when the page that
// failed is not one of the app's, as the foreign.example row below shows.
constexpr std::string_view kStart = "https://palvorn.app/channels/@me";

// Keeps opened URLs in call order without a lock, so the tests read the list only after the hook
// has returned.
class RecordingLinks : public LinkOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// Takes a lock because the stop of a share reports from the runtime while the page-load test is
// polling.
class RecordingEvents : public PageEvents {
 public:
  void send(std::string kind, nlohmann::json data) override {
    std::lock_guard lock(mu);
    // An event becomes one string, its kind, a space and compact JSON. nlohmann::json sorts object
    // keys by default, so "focused" comes before "maximized" whatever order the sender used.
    events.push_back(kind + " " + data.dump());
  }
  // Copies under the lock, so the caller can compare the list while another thread still appends.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  // Recorder::events refers straight to this list and bypasses the lock. Where another thread may
  // send, read it through snapshot().
  std::vector<std::string> events;
};

// Only supported() varies. The other answers describe a machine with nothing to capture: no
// capturable window, zero monitors, and an error from open().
class FakeCapture : public share::CapturePort {
 public:
  explicit FakeCapture(bool supported) : supported_(supported) {}
  bool supported() override { return supported_; }
  bool window_capturable(std::int64_t) override { return false; }
  Result<std::size_t> monitor_count() override { return std::size_t{0}; }
  Result<std::unique_ptr<share::FrameSource>> open(const share::SourceTarget&) override {
    return Error{"not here"};
  }

 private:
  bool supported_;
};

// The hooks' collaborators as start-up registers them, with recording stand-ins for the ports.
// The URL rules are the site's own (this build's site is the production site).
struct Recorder {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingLinks> links = std::make_shared<RecordingLinks>();
  std::shared_ptr<RecordingEvents> page_events = std::make_shared<RecordingEvents>();
  // Runs on default settings, and the first close in the WindowEvents tests relies on
  // minimize-to-tray being on among them.
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(std::nullopt, Settings{});
  // These references bind to the fakes made above. Members are initialised in declaration order,
  // so links and page_events must stay declared before them.
  std::vector<std::string>& opened = links->opened;
  std::vector<std::string>& events = page_events->events;

  Recorder(bool capture_supported = false) {
    // The interface is named explicitly; otherwise the type would be deduced as the recording
    // class and the entry would not be registered as a LinkOpener.
    app->states().register_state<LinkOpener>(links);
    app->states().register_state<PageEvents>(page_events);
    app->states().register_state(settings);
    app->states().register_state<share::CapturePort>(std::make_shared<FakeCapture>(capture_supported));
    app->states().register_state(std::make_shared<MainWindowState>());
  }
  void set_minimize_to_tray(bool on) { settings->set_minimize_to_tray(on); }
};

// Stand-in rules for a loading page whose URL shows its target plainly.
PageRules plain_rules() {
  // In order: is this an app page, is this the local loading page, and how to build the loading
  // page's URL for a target.
  return PageRules{
      [](std::string_view u) { return u.starts_with("https://palvorn.app/channels/"); },
      [](std::string_view u) { return u.starts_with("palvorn://localhost/"); },
      [](std::string_view target, bool offline) {
        return "palvorn://localhost/index.html#to=" + std::string(target) + (offline ? "&offline=1" : "");
      },
  };
}

// The main frame only ever holds the site's or the local origin's documents.
TEST(Navigation, AppLocalAndSiteBlobsStayEverythingElseGoesOutside) {
  // allowed is the hook's return value, and opened says whether the URL went to LinkOpener. With
  // both false the navigation is dropped without a trace.
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
  };
  // Blob URLs are judged by the origin inside them, so port 8443 or plain http is enough to refuse
  // one. Of the site's own https pages, /channels/@me stays while / and /download go outside. Only
  // http, https and mailto rows reach the opener, and an upper-case scheme is treated like a
  // lower-case one.
  const Case cases[] = {
      {"https://palvorn.app/channels/@me", true, false},
      {"palvorn://localhost/index.html#to=x", true, false},
      {"blob:https://palvorn.app/1234", true, false},
      {"blob:https://www.palvorn.app/1234", true, false},
      {"blob:https://staging.palvorn.app/1234", true, false},  // the backup site is the app too
      {"blob:https://other.example/1234", false, false},
      {"blob:https://palvorn.app:8443/1234", false, false},
      {"blob:http://palvorn.app/1234", false, false},
      {"blob:null/1234", false, false},
      {"blob:palvorn://localhost/1234", false, false},
      {"about:blank", false, false},
      {"about:srcdoc", false, false},
      {"data:text/html,hi", false, false},
      {"DATA:text/html,hi", false, false},
      {"http://palvorn.localhost:27950/channels/@me", false, true},
      {"https://palvorn.localhost/", false, true},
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
    // A new Recorder for each row, so the opened count starts from zero.
    Recorder r;
    EXPECT_EQ(on_navigation(r.app, c.url), c.allowed) << c.url;
    EXPECT_EQ(r.opened.size(), c.opened ? 1u : 0u) << c.url;
  }
}

TEST(Navigation, DocumentsOfTheSiteOrTheLocalOrigin) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://palvorn.app/channels/@me", true},
      {"https://palvorn.app/", true},  // the site's own page may move here with history.pushState
      {"https://palvorn.app/privacy", true},
      {"https://staging.palvorn.app/x", true},
      {"palvorn://localhost/index.html", true},
      {"blob:https://palvorn.app/1234", true},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"blob:http://127.0.0.1:27951/1234", false},
      {"http://palvorn.localhost:27952/channels/@me", false},
      {"https://other.example/channels/@me", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(of_site_or_local_origin(url), ok) << url;
}

TEST(Navigation, SchemesAreReadAsAUrlParserReadsThem) {
  // Leading spaces and tabs are skipped and the scheme is lower-cased. On the next line a newline
  // inside the scheme is dropped as well.
  EXPECT_EQ(url_scheme("  \tHTTPS://x"), "https");
  EXPECT_EQ(url_scheme("ht\ntp://x"), "http");
  EXPECT_EQ(url_scheme("web+app:x"), "web+app");
  // A scheme has to start with a letter, so this has none, and an empty string is how that is
  // reported.
  EXPECT_EQ(url_scheme("1http://x"), "");
  EXPECT_EQ(url_scheme("/relative"), "");
}

TEST(NewWindow, AppPagesLoadInMainOthersOpenOutside) {
  Recorder r;
  auto& app = r.app;
  auto main = std::make_shared<FakeWindow>("main");
  // The hook is given no window, so it has to find the main one through the app under this label.
  app->windows["main"] = main;
  on_new_window(app, "https://palvorn.app/channels/42");
  on_new_window(app, "https://elsewhere.example/");
  // Neither an app page nor a link for outside: it must show up in neither list below.
  on_new_window(app, "file:///tmp/x");
  EXPECT_EQ(main->navigations, std::vector<std::string>{"https://palvorn.app/channels/42"});
  EXPECT_EQ(r.opened, std::vector<std::string>{"https://elsewhere.example/"});
  // A failed navigation is ignored; without the window nothing happens.
  main->fail["webview_navigate"] = "navigate failed";
  on_new_window(app, "https://palvorn.app/channels/43");
  app->windows.clear();
  on_new_window(app, "https://palvorn.app/channels/44");
  // The fake records an attempt even when it is told to fail, so channels/42 and channels/43 make
  // two. channels/44 came after the window was gone and adds nothing.
  EXPECT_EQ(main->navigations.size(), 2u);
}

TEST(PageLoad, StartStopsTheShareFinishAppliesZoom) {
  Recorder r;
  FakeWindow main("main");
  // Set before the load, because the finished load is what applies it to the window.
  r.settings->set_zoom(1.25);
  // A share that is running: the started load ends it in the background.
  auto share = std::make_shared<Share>();
  // A live share with nothing in it: its stop leaves no room and joins no capture.
  share->session = make_share_session_slot(std::make_unique<ShareSession>());
  r.app->states().register_state(share);

  on_page_load(r.app, main, PageLoad::started);
  on_page_load(r.app, main, PageLoad::finished);
  // The stop runs on the runtime; it reports once, with its reason.
  for (int i = 0; i < 400 && r.page_events->snapshot().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 400 rounds of 5 ms, at least two seconds, so a stop that never
  // reports fails here with an empty list instead of hanging.
  EXPECT_EQ(r.page_events->snapshot(),
            std::vector<std::string>{R"(share {"live":false,"reason":"page_reloaded"})"});
  // A single entry: of the two load events, only one applied the zoom.
  EXPECT_EQ(main.zooms, std::vector<double>{1.25});
}

TEST(Permissions, AnswersByKindPageAndNativeCapture) {
  using K = PermissionKind;
  using A = PermissionAnswer;
  // An empty url stands for a window that cannot tell its address, and capture is what the fake
  // port answers to supported().
  struct Case {
    K kind;
    std::optional<std::string> url;
    bool capture;
    A want;
  };
  const std::string app_url = "https://palvorn.app/channels/@me";
  const std::string foreign = "https://other.example/";
  // Microphone, camera and notifications are allowed on an app page and otherwise left to the
  // engine's default. Screen capture depends on native capture first: where that is supported the
  // page is denied, app page or not; where it is not, the app page is allowed and a foreign one
  // gets the default.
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
    Recorder r(c.capture);
    FakeWindow w("main");
    w.url = c.url;
    EXPECT_EQ(on_permission_request(r.app, w, c.kind), c.want)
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
  // A request for both devices carries a single kind. Microphone serves, since the table above
  // allows both microphone and camera on an app page.
  EXPECT_EQ(permission_kind_for(F::media_audio_video_capture), K::microphone);
  EXPECT_EQ(permission_kind_for(F::desktop_video_capture), K::screen_capture);
  EXPECT_EQ(permission_kind_for(F::desktop_audio_video_capture), K::screen_capture);
  // A feature without a kind of its own falls to other, which the table above leaves to the
  // engine's default.
  EXPECT_EQ(permission_kind_for(F::mouse_lock), K::other);
}

// Two steps are checked together: load_completion turns the engine's report into a LoadCompletion,
// and load_failed judges that. HTTP 502, 503 and 504 fail even with a succeeded status, while 404,
// 500 and 401 are answers from the site and do not. Negative network codes fail except -3, -103,
// -338 and -127.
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
    // ASSERT rather than EXPECT, because the next line dereferences the value.
    ASSERT_TRUE(completion);
    EXPECT_EQ(load_failed(*completion), c.failed) << static_cast<int>(c.status) << "/" << c.code;
  }
  // A load that has only started has no outcome, so there is nothing to judge.
  EXPECT_FALSE(load_completion(S::started, D::none, 0));
}

TEST(NavigationCompleted, FailedLoadGoesToTheOfflinePageWithItsTarget) {
  // source is the address the window gives, and reported is the one that came with the load
  // report. When both are present, reported decides.
  struct Case {
    std::optional<std::string> source;
    // The last number is the HTTP status, so {false, 0, 503} is a gateway answer and {false, 12,
    // 0} a failure without one.
    LoadCompletion completion;
    std::vector<std::string> want;
    bool ok;
    std::optional<std::string> reported = std::nullopt;
  };
  const std::string page = "https://palvorn.app/channels/7";
  // Must match the prefix plain_rules() builds, since the expected URLs below are put together
  // from it.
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
    FakeWindow w("main");
    w.url = c.source;
    // Only a view into c.reported, which lives in the cases array for the whole loop.
    std::optional<std::string_view> reported;
    if (c.reported) reported = *c.reported;
    auto result = on_navigation_completed(plain_rules(), kStart, w, c.completion, reported);
    // Only the row with neither a readable source nor a reported URL is an error. Rows that merely
    // need no navigation still succeed.
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(w.navigations, c.want) << c.source.value_or("(none)");
  }
  FakeWindow w("main");
  w.url = page;
  w.fail["webview_navigate"] = "navigate failed";
  // The window's error is handed back to the caller here, whereas on_new_window ignores a failed
  // navigation.
  EXPECT_EQ(on_navigation_completed(plain_rules(), kStart, w, {false, 0, 502}).error(), "navigate failed");
  // The site's own rules send a failed app page to the real loading page, offline.
  FakeWindow site("main");
  site.url = page;
  ASSERT_TRUE(on_navigation_completed(site_page_rules(), kStart, site, {false, 12, 0}).ok());
  // The expected value comes from splash_url itself, so this checks that the site's rules use it
  // with the failed page and the offline flag, not how the URL is spelled.
  EXPECT_EQ(site.navigations, std::vector<std::string>{splash_url(page, true).href()});
}

// An event is sent only when the focused and maximized pair differs from the last one, so the
// seven calls before the first check give four events. The repeated resize and the event of kind
// other add none.
TEST(WindowEvents, FocusAndMaximizedChangesOnlyAndCloseToTray) {
  Recorder r;
  auto& app = r.app;
  FakeWindow main("main");

  main.focused = false;
  on_window_event(app, main, WindowEventKind::focus_changed);
  main.focused = std::nullopt;  // unreadable focus reads focused
  on_window_event(app, main, WindowEventKind::focus_changed);
  on_window_event(app, main, WindowEventKind::resized);  // still not maximized
  main.maximized = true;
  on_window_event(app, main, WindowEventKind::resized);
  on_window_event(app, main, WindowEventKind::resized);
  main.maximized = std::nullopt;  // unreadable reads not maximized: a change back
  on_window_event(app, main, WindowEventKind::resized);
  on_window_event(app, main, WindowEventKind::other);
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          R"(window {"focused":false,"maximized":false})",
                          R"(window {"focused":true,"maximized":false})",
                          R"(window {"focused":true,"maximized":true})",
                          R"(window {"focused":true,"maximized":false})",
                      }));

  // True means the hook keeps the window open. No TrayHost is registered in this test, and the
  // window is hidden rather than minimized.
  EXPECT_TRUE(on_window_event(app, main, WindowEventKind::close_requested));
  EXPECT_EQ(main.hides, 1);
  r.set_minimize_to_tray(false);
  // With the setting off the close goes ahead, and the hide count stays at one.
  EXPECT_FALSE(on_window_event(app, main, WindowEventKind::close_requested));
  EXPECT_EQ(main.hides, 1);

  FakeWindow other("other");
  // Clears the fake's own list through the reference, so the check at the end sees only what the
  // other window causes.
  r.events.clear();
  r.set_minimize_to_tray(true);
  // Only the main window is kept open: this one may close although minimize-to-tray is on again,
  // and its focus change is not reported either.
  EXPECT_FALSE(on_window_event(app, other, WindowEventKind::close_requested));
  on_window_event(app, other, WindowEventKind::focus_changed);
  EXPECT_TRUE(r.events.empty());
}

// Lets a test make the tray host appear between two closes of the same window.
class SwitchableTrayHost : public TrayHost {
 public:
  bool present = false;
  bool available() const override { return present; }
};

TEST(WindowEvents, CloseMinimizesWhileNoTrayHostCouldBringTheWindowBack) {
  Recorder r;
  auto host = std::make_shared<SwitchableTrayHost>();
  // Registered before the first close and reporting itself absent, which the hook treats
  // differently from having no TrayHost at all: the test above hides the window, this one
  // minimizes it.
  r.app->states().register_state<TrayHost>(host);
  FakeWindow main("main");
  // Still kept open (minimize-to-tray is on), but minimized: there is no icon to click.
  EXPECT_TRUE(on_window_event(r.app, main, WindowEventKind::close_requested));
  EXPECT_EQ(main.hides, 0);
  EXPECT_EQ(main.minimizes, 1);
  // A tray host that appears later is asked about at the next close.
  host->present = true;
  EXPECT_TRUE(on_window_event(r.app, main, WindowEventKind::close_requested));
  EXPECT_EQ(main.hides, 1);
  // Still one, from the first close: the second one hid the window instead of minimizing it again.
  EXPECT_EQ(main.minimizes, 1);
}

}  // namespace
}  // namespace palvorn
