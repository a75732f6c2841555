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

bool on_navigation(const AppHandle& app, std::string_view url) {
  if (app_page(url) || local_page(url)) return true;
  const std::string scheme = url_scheme(url);
  if (scheme == "about" || scheme == "data" || scheme == "blob") return true;
  open_external(app, url);
  return false;
}

void on_new_window(const AppHandle& app, std::string_view url) {
  if (app_page(url)) {
    if (auto main = app->find_window("main")) (void)main->webview_navigate(std::string(url));
    return;
  }
  open_external(app, url);
}

}  // namespace palvorn
