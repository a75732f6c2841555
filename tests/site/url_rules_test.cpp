/*
 * Checks the URL rules against literal URLs and expected answers, without any network access. The
 * functions in url_rules take the site as an argument, so one binary can try them with both a
 * production and a local base; same_site, is_local_page and splash_url need no base. In the table
 * tests each URL string goes through the parse helper and then into the rule, and the failing
 * input is printed beside the mismatch. The tests share constants but no mutable state, so they
 * can run in any order.
 */
#include "site/url_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace palvorn {
namespace {

constexpr std::string_view kProduction = "https://palvorn.app";
constexpr std::string_view kLocalDev = "http://localhost:3000";

// Turns a table entry into a Url and reports text that does not parse. EXPECT_TRUE does not stop
// the test, so a fallback is needed: about:blank is returned and the remaining rows still run.
// value_or evaluates its argument on every call, so about:blank itself must always parse.
Url parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(*Url::parse("about:blank"));
}

TEST(UrlRules, AppUrlAndStartUrlForSeveralBases) {
  EXPECT_EQ(url_rules::app_url(kProduction).href(), "https://palvorn.app/");
  EXPECT_EQ(url_rules::start_url(kProduction).href(), "https://palvorn.app/channels/@me");
  EXPECT_EQ(url_rules::start_url(kLocalDev).href(), "http://localhost:3000/channels/@me");
  // The start path is absolute: a base path does not survive.
  EXPECT_EQ(url_rules::start_url("http://localhost:3000/base/page?x#y").href(),
            "http://localhost:3000/channels/@me");
}

TEST(UrlRules, AppUrlOfAnInvalidSettingEndsTheProgram) {
  // EXPECT_DEATH runs the call in a child process, so the test program survives. It passes if that
  // child dies and its stderr contains the given text; a normal return fails the test.
  EXPECT_DEATH(url_rules::app_url("not a url"), "VELMORA_URL is a valid URL");
}

TEST(UrlRules, ProductionCaseComparesOnlyTheOrigin) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://palvorn.app", true},
      {"https://palvorn.app/", true},
      {"https://palvorn.app/some/path", true},
      {"HTTPS://PALVORN.APP:443", true},
      {"https://palvorn.app:8443", false},
      {"http://palvorn.app", false},
      {"https://www.palvorn.app", false},
      {"https://staging.palvorn.app", false},
      {kLocalDev, false},
  };
  for (const auto& [site, production] : cases)
    EXPECT_EQ(url_rules::is_production_site(site), production) << site;
}

TEST(UrlRules, SameSite) {
  struct Case {
    const char* url;
    const char* reference;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://palvorn.app/x", "https://palvorn.app", true},
      {"https://www.palvorn.app/x", "https://palvorn.app", true},
      {"https://palvorn.app/x", "https://www.palvorn.app", false},  // only the tested URL may add www.
      {"https://www.www.palvorn.app/", "https://palvorn.app", false},
      {"https://wwwpalvorn.app/", "https://palvorn.app", false},
      {"https://sub.palvorn.app/", "https://palvorn.app", false},
      {"https://palvorn.app:443/", "https://palvorn.app", true},
      {"https://palvorn.app:8443/", "https://palvorn.app", false},
      {"https://palvorn.app/", "http://palvorn.app", false},
      {"http://palvorn.app:443/", "https://palvorn.app", false},
      {"ws://palvorn.app/", "http://palvorn.app", false},
      {"foo://palvorn.app/", "foo://palvorn.app:1", false},    // no port never equals a port
      {"foo://palvorn.app/a", "foo://palvorn.app/b", true},    // two sides without a port
      {"mailto:a@palvorn.app", "mailto:b@palvorn.app", true},  // no hosts: empty texts are equal
      {"mailto:a@palvorn.app", "https://palvorn.app", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_site(parse(c.url), parse(c.reference)), c.same) << c.url << " vs " << c.reference;
}

// A page must be on the site and its path must not be one of the public pages. The first path
// segment is compared whole and case-sensitively: "/download/windows" is excluded, but
// "/downloads", "/Download" and "/x/download" are app pages. Trailing slashes do not matter, so
// "///" counts as the root, and query and fragment are ignored.
TEST(UrlRules, AppPagesOfTheProductionSite) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://palvorn.app/channels/@me", true},
      {"https://palvorn.app/channels/@me?x=1#y", true},
      {"https://palvorn.app/", false},
      {"https://palvorn.app", false},
      {"https://palvorn.app///", false},
      {"https://palvorn.app/?to=/channels", false},
      {"https://palvorn.app/download", false},
      {"https://palvorn.app/download/", false},
      {"https://palvorn.app/download//", false},
      {"https://palvorn.app/download/windows", false},
      {"https://palvorn.app/downloads", true},
      {"https://palvorn.app/Download", true},
      {"https://palvorn.app/pressroom", true},
      {"https://palvorn.app/press/kit", false},
      {"https://palvorn.app/terms?x#y", false},
      {"https://palvorn.app/discord-alternative", false},
      {"https://palvorn.app/migrate-from-discord/x", false},
      {"https://palvorn.app/free-screen-share", false},
      {"https://palvorn.app/whats-new", false},
      {"https://palvorn.app/bug-bounty", false},
      {"https://palvorn.app/compare", false},
      {"https://palvorn.app/medal", false},
      {"https://palvorn.app/hiring", false},
      {"https://palvorn.app/privacy", false},
      {"https://palvorn.app/x/download", true},
      {"https://www.palvorn.app/channels/1", true},
      {"https://staging.palvorn.app/channels/1", true},
      {"https://www.staging.palvorn.app/channels/1", true},
      {"https://staging.palvorn.app/download", false},
      {"https://staging.palvorn.app/", false},
      {"http://palvorn.app/channels/@me", false},
      {"https://palvorn.app:8443/channels/@me", false},
      {"https://evil.example/channels/@me", false},
      {"palvorn://localhost/index.html", false},
      {"about:blank", false},
  };
  for (const auto& [url, app] : cases) EXPECT_EQ(url_rules::is_app_page(parse(url), kProduction), app) << url;
}

TEST(UrlRules, AppPagesOfAnotherBase) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"http://localhost:3000/channels/@me", true},
      {"http://www.localhost:3000/channels/@me", true},
      {"http://localhost:3001/channels/@me", false},
      {"http://localhost/channels/@me", false},
      {"https://localhost:3000/channels/@me", false},
      {"http://localhost:3000/", false},
      {"http://localhost:3000/hiring/", false},
      {"https://staging.palvorn.app/channels/1", false},  // the backup site is foreign here
      {"https://palvorn.app/channels/1", false},
  };
  for (const auto& [url, app] : cases) EXPECT_EQ(url_rules::is_app_page(parse(url), kLocalDev), app) << url;
}

// Paths play no part here: the root is on the site although is_app_page rejects it. The backup is
// one exact host, not a subdomain wildcard, so "evil.palvorn.app" stays off the site.
TEST(UrlRules, OnSiteIsTheSiteOrInProductionItsBackup) {
  const std::vector<std::tuple<std::string_view, const char*, bool>> cases = {
      {kLocalDev, "http://localhost:3000/", true},
      {kLocalDev, "http://www.localhost:3000/x", true},
      {kLocalDev, "http://localhost:3001/", false},
      {kLocalDev, "https://staging.palvorn.app/", false},
      {kProductionSiteUrl, "https://palvorn.app/", true},
      {kProductionSiteUrl, "https://staging.palvorn.app/", true},
      {kProductionSiteUrl, "https://evil.palvorn.app/", false},
      {kProductionSiteUrl, "http://palvorn.app/", false},
  };
  for (const auto& [site, url, on] : cases)
    EXPECT_EQ(url_rules::is_on_site(parse(url), site), on) << site << " " << url;
}

// Scheme and host decide; port and path are ignored. "PALVORN" matches because parsing lowercases
// every scheme.
TEST(UrlRules, LocalPages) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"palvorn://localhost/index.html#to=x", true},
      {"palvorn://localhost:99/anything", true},
      {"PALVORN://localhost/", true},
      {"palvorn://other/", false},
      {"palvorn://LOCALHOST/", false},  // a custom scheme's host keeps its case
      // Nothing of ours is served at the http(s) form; the name resolves to this machine, where
      // any program may listen.
      {"http://palvorn.localhost/", false},
      {"http://palvorn.localhost:8080/fonts/x.woff2", false},
      {"https://palvorn.localhost/", false},
      {"HTTP://PALVORN.LOCALHOST/", false},
      {"ws://palvorn.localhost/", false},
      {"wss://palvorn.localhost/", false},
      {"http://localhost/", false},
      {"http://www.palvorn.localhost/", false},
      {"https://palvorn.app/", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(is_local_page(parse(url)), local) << url;
}

// The target is form-encoded: a space becomes "+", and "&" becomes "%26". Without that, a target's
// own "&y=2" would read as a further parameter next to "offline=1".
TEST(UrlRules, SplashUrlCarriesTheWholeTargetInItsFragment) {
  EXPECT_EQ(splash_url("a b/c", false).href(), "palvorn://localhost/index.html#to=a+b%2Fc");
  EXPECT_EQ(splash_url("a b/c", true).href(), "palvorn://localhost/index.html#to=a+b%2Fc&offline=1");
  const Url page = splash_url("https://palvorn.app/channels/@me?x=1&y=2#frag", false);
  EXPECT_EQ(page.href(),
            "palvorn://localhost/"
            "index.html#to=https%3A%2F%2Fpalvorn.app%2Fchannels%2F%40me%3Fx%3D1%26y%3D2%23frag");
  EXPECT_EQ(page.path(), "/index.html");
  // The target's "?" is encoded as "%3F" and sits behind the "#", so the page has no query at all,
  // which differs from an empty one.
  EXPECT_EQ(page.query(), std::nullopt);
  EXPECT_TRUE(is_local_page(page));
  // An empty target keeps its key, and non-ASCII text is encoded byte by byte, so the two UTF-8
  // bytes C3 A4 give "%C3%A4".
  EXPECT_EQ(splash_url("", false).fragment(), "to=");
  EXPECT_EQ(splash_url("\xC3\xA4", false).fragment(), "to=%C3%A4");
}

}  // namespace
}  // namespace palvorn
