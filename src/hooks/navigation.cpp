#include "hooks/navigation.hpp"

#include "core/link_opener.hpp"
#include "site/url_rules.hpp"
#include "url/url.hpp"

namespace palvorn {
namespace {

bool app_page(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && is_app_page(*parsed);
}

bool local_page(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && is_local_page(*parsed);
}

// A blob: URL carries the origin of the document that made it; only the site's own may fill
// the window.
bool site_blob(const Url& url) {
  if (url.scheme() != "blob") return false;
  auto origin = Url::parse(url.origin());
  return origin && is_on_site(*origin);
}

}  // namespace

std::string url_scheme(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? parsed->scheme() : std::string();
}

void open_external(const AppHandle& app, std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  if (auto links = app->states().lookup<LinkOpener>()) links->open(std::string(url));
}

bool of_site_or_local_origin(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && (is_on_site(*parsed) || is_local_page(*parsed) || site_blob(*parsed));
}

bool on_navigation(const AppHandle& app, std::string_view url) {
  if (app_page(url) || local_page(url)) return true;
  auto parsed = Url::parse(url);
  if (parsed && site_blob(*parsed)) return true;
  // A data: document has an origin of its own; a blank one cannot be told apart from one that
  // a frame of another origin asked for (the engine does not say who started a navigation).
  // Neither is ever the site, so the window keeps its page.
  const std::string scheme = parsed ? parsed->scheme() : std::string();
  if (scheme == "about" || scheme == "data" || scheme == "blob") return false;
  open_external(app, url);
  return false;
}

bool failure_left_app_page(std::string_view target, std::string_view shown) {
  auto page = Url::parse(shown);
  if (!page || !is_app_page(*page)) return false;
  auto failed = Url::parse(target);
  // A reload of the shown page that fails is that page failing.
  return !failed || failed->href() != page->href();
}

void on_new_window(const AppHandle& app, std::string_view url) {
  if (app_page(url)) {
    if (auto main = app->find_window("main")) (void)main->webview_navigate(std::string(url));
    return;
  }
  open_external(app, url);
}

}  // namespace palvorn
