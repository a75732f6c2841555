/*
 * Sorts URLs into site pages, app pages and local pages, and builds the app, start and
 * loading-page URLs. The functions in url_rules take the site base as text; their namesakes
 * outside it pass velmora_url(). Questions build on one another: is_app_page asks is_on_site,
 * which asks same_site against the parsed base. A base that does not parse ends the program, so
 * callers get no error to handle.
 */
#include "site/url_rules.hpp"

#include <array>

#include "util/fatal.hpp"

namespace palvorn {

namespace {

// The site's informational pages: they open in the user's browser, not in the client.
constexpr std::array<std::string_view, 12> kExcludedPaths = {
    "/download",
    "/discord-alternative",
    "/compare",
    "/migrate-from-discord",
    "/free-screen-share",
    "/whats-new",
    "/bug-bounty",
    "/press",
    "/medal",
    "/hiring",
    "/privacy",
    "/terms",
};

Url parse_or_die(std::string_view text, const Url* base, std::string_view panic_message) {
  auto url = Url::parse(text, base);
  if (!url) fatal(panic_message);
  return std::move(*url);
}

}  // namespace

namespace url_rules {

Url app_url(std::string_view site) { return parse_or_die(site, nullptr, "VELMORA_URL is a valid URL"); }

Url start_url(std::string_view site) {
  Url base = app_url(site);
  return parse_or_die(kStartPath, &base, "start URL");
}

bool is_production_site(std::string_view site) { return app_url(site).origin() == kProductionOrigin; }

bool is_on_site(const Url& url, std::string_view site) {
  if (same_site(url, app_url(site))) return true;
  // The backup site counts only for a production build; a build for any other base accepts that
  // base alone.
  if (!is_production_site(site)) return false;
  auto backup = Url::parse(kBackupSiteUrl);
  return backup && same_site(url, *backup);
}

bool is_app_page(const Url& url, std::string_view site) {
  if (!is_on_site(url, site)) return false;

  // Trailing slashes go first, so "/download/" is matched as "/download" and the root "/" becomes
  // empty.
  std::string path = url.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  for (std::string_view excluded : kExcludedPaths) {
    if (path == excluded) return false;
    // The slash after the prefix keeps the match to whole segments: "/download/linux" is excluded,
    // "/downloads" is not.
    if (path.size() > excluded.size() && path.compare(0, excluded.size(), excluded) == 0 &&
        path[excluded.size()] == '/')
      return false;
  }
  return true;
}

}  // namespace url_rules

Url app_url() { return url_rules::app_url(velmora_url()); }
Url start_url() { return url_rules::start_url(velmora_url()); }
bool is_production_site() { return url_rules::is_production_site(velmora_url()); }
bool is_on_site(const Url& url) { return url_rules::is_on_site(url, velmora_url()); }
bool is_app_page(const Url& url) { return url_rules::is_app_page(url, velmora_url()); }

bool same_site(const Url& url, const Url& reference) {
  if (url.scheme() != reference.scheme()) return false;
  if (url.port_or_default() != reference.port_or_default()) return false;
  const std::string host = url.host();
  const std::string ref_host = reference.host();
  return host == ref_host || host == "www." + ref_host;
}

bool is_local_page(const Url& url) {
  // Only the custom scheme: nothing of ours is served at http(s)://palvorn.localhost, and the
  // engine resolves that name to this machine, where any program may listen on any port.
  return url.scheme() == kLocalScheme && url.host() == kLocalSchemeHost;
}

// The target is encoded so that an "&" or "=" inside it cannot pass for a further field such as
// offline.
Url splash_url(std::string_view target, bool offline) {
  Url base = parse_or_die(kLocalBase, nullptr, "local base");
  Url page = parse_or_die(kLoadingPageName, &base, "splash url");
  std::string fragment = "to=" + form_urlencode(target);
  if (offline) fragment += "&offline=1";
  page.set_fragment(fragment);
  return page;
}

}  // namespace palvorn
