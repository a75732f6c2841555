// Init object, page events and their delivery rules.
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fakes.hpp"
#include "config/config.hpp"
#include "site/url_rules.hpp"

namespace palvorn {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

// Whole strings are compared, so member order, spacing and quoting are fixed as well as the
// values. A change to any of them has to be made here too.
TEST(DesktopObjectScript, PiecesInOrder) {
  struct Case {
    DesktopObjectParams params;
    std::string expected;
  };
  const Case cases[] = {
      {{"1.4.4", false, "https://palvorn.app/channels/@me", std::string("https://staging.palvorn.app")},
       "window.__VELMORA_DESKTOP__ = Object.freeze({ platform: 'windows', version: '1.4.4', bridge: 3, "
       "share: false, chrome: 'windows', appUrl: 'https://palvorn.app/channels/@me', "
       "fallbackUrl: 'https://staging.palvorn.app' });"},
      // Another site: no backup site; capture available.
      {{"2.0.0", true, "http://127.0.0.1:3000/channels/@me", std::nullopt},
       "window.__VELMORA_DESKTOP__ = Object.freeze({ platform: 'windows', version: '2.0.0', bridge: 3, "
       "share: true, chrome: 'windows', appUrl: 'http://127.0.0.1:3000/channels/@me', fallbackUrl: null });"},
      // Apostrophes of the start URL would end the quoted text.
      {{"1.4.4", false, "http://h/it's/'x'/channels/@me", std::nullopt},
       "window.__VELMORA_DESKTOP__ = Object.freeze({ platform: 'windows', version: '1.4.4', bridge: 3, "
       "share: false, chrome: 'windows', appUrl: 'http://h/it%27s/%27x%27/channels/@me', fallbackUrl: null "
       "});"},
  };
  // In the last row `it's` has to come out as `it%27s`: the address sits between single quotes,
  // and percent-encoding keeps it a usable URL.
  for (const auto& c : cases) EXPECT_EQ(desktop_object_script(c.params), c.expected);
}

// This test is built for the production site (see CMakeLists.txt): the object names this
// build's version, start page and backup site.
TEST(DesktopObjectScript, ThisBuildUsesConfigurationAndSite) {
  // This overload takes only the share flag from its caller; the other members come from the build
  // and the site rules.
  EXPECT_EQ(desktop_object_script(false),
            "window.__VELMORA_DESKTOP__ = Object.freeze({ platform: 'windows', version: '1.4.4', bridge: 3, "
            "share: false, chrome: 'windows', appUrl: 'https://palvorn.app/channels/@me', "
            "fallbackUrl: 'https://staging.palvorn.app' });");
  EXPECT_NE(desktop_object_script(true).find("share: true,"), std::string::npos);
}

TEST(DesktopEventScript, DetailIsCompactAndSorted) {
  // Built as ok then name: members come out sorted, data before kind, no spaces.
  nlohmann::json data;
  data["ok"] = true;
  // The two bytes c3 a9 are one UTF-8 letter and must pass through unescaped, while the inner
  // quotes gain a backslash.
  data["name"] = "r\xc3\xa9sum\xc3\xa9 \"1\".pdf";
  EXPECT_EQ(
      desktop_event_script("download", data),
      "window.dispatchEvent(new CustomEvent('velmora:desktop', { detail: "
      "{\"data\":{\"name\":\"r\xc3\xa9sum\xc3\xa9 \\\"1\\\".pdf\",\"ok\":true},\"kind\":\"download\"} }))");
  // Sorting applies at every depth: `info` comes before `live`, and inside it `audio`, `fps`,
  // `sourceId`, whatever order they were given in.
  nlohmann::json nested = {{"live", true},
                           {"info", {{"sourceId", "screen:0"}, {"fps", 30}, {"audio", false}}}};
  EXPECT_EQ(desktop_event_script("share", nested),
            "window.dispatchEvent(new CustomEvent('velmora:desktop', { detail: "
            "{\"data\":{\"info\":{\"audio\":false,\"fps\":30,\"sourceId\":\"screen:0\"},\"live\":true},"
            "\"kind\":\"share\"} }))");
}

TEST(DesktopEventScript, InvalidUtf8DoesNotLoseTheEvent) {
  // The byte ff can't occur in valid UTF-8, and the JSON library's default is to throw on it when
  // writing text. The event must still be built, with the rest of the name intact.
  const std::string script = desktop_event_script("download", {{"name", std::string("a\xff.txt")}});
  EXPECT_NE(script.find("\"kind\":\"download\""), std::string::npos);
  EXPECT_NE(script.find("a\xef\xbf\xbd.txt"), std::string::npos);  // U+FFFD in place of the bad byte
}

TEST(EmitDesktopEvent, DeliveredOnlyToAppPages) {
  struct Case {
    std::string url;
    bool url_fails;
    bool delivered;
  };
  const std::string app_page = start_url().href();
  // Two rows below append a path straight to this text or use it alone, so it has to end in a
  // slash to stay on the site.
  const std::string site_root = app_url().href();
  const Case cases[] = {
      {app_page, false, true},
      {app_page, true, false},                                   // URL unreadable
      {splash_url(app_page, false).href(), false, false},        // the loading page
      {site_root, false, false},                                 // the site's root
      {site_root + "download/windows", false, false},            // informational page
      {"https://elsewhere.example/channels/@me", false, false},  // foreign page
  };
  // Each row gets its own app and window, so the script count belongs to that one address.
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    auto window = std::make_shared<FakeWindow>();
    window->url = c.url;
    // The address is an app page in this row, so only the failed query can stop delivery. An
    // unknown page counts as not an app page.
    if (c.url_fails) window->url = std::nullopt;
    app->windows["main"] = window;
    emit_desktop_event(app, "window", {{"focused", true}, {"maximized", false}});
    // This has to be an ASSERT, because indexing an empty list below would be undefined.
    ASSERT_EQ(window->scripts.size(), c.delivered ? 1u : 0u) << c.url;
    if (c.delivered) {
      EXPECT_EQ(window->scripts[0],
                desktop_event_script("window", {{"focused", true}, {"maximized", false}}));
    }
  }
}

// The window shows an app page and would pass the address rule; it is passed over only because it
// is registered as `other` and not `main`.
TEST(EmitDesktopEvent, WithoutMainWindowNothingHappens) {
  auto app = std::make_shared<FakeApp>();
  auto other = std::make_shared<FakeWindow>("other");
  other->url = start_url().href();
  app->windows["other"] = other;
  emit_desktop_event(app, "ptt", {{"down", true}});
  EXPECT_TRUE(other->scripts.empty());
}

TEST(EmitDesktopEvent, FromAnotherThreadRunsOnTheEventLoop) {
  auto app = std::make_shared<FakeApp>();
  auto window = std::make_shared<FakeWindow>();
  window->url = start_url().href();
  app->windows["main"] = window;
  // Joining first means the emit call has fully returned before the checks, so an empty script
  // list proves the work was queued and not merely late.
  std::thread([app] { emit_desktop_event(app, "update", {{"status", "idle"}}); }).join();
  EXPECT_TRUE(window->scripts.empty());  // nothing touched the window off the loop
  // Running the queue on this thread stands for the event loop; only now may the page address be
  // read and the script run.
  EXPECT_EQ(app->pump(), 1);
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_EQ(window->scripts[0], desktop_event_script("update", {{"status", "idle"}}));
}

}  // namespace
}  // namespace palvorn
