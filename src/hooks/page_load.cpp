#include "hooks/page_load.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "hooks/navigation.hpp"
#include "settings/settings.hpp"
#include "share/share.hpp"
#include "site/url_rules.hpp"
#include "url/url.hpp"

namespace palvorn {

void on_page_load(const AppHandle& app, WebView& view, PageLoad event) {
  if (event == PageLoad::finished) {
    if (auto store = app->states().lookup<SettingsStore>()) apply_saved_zoom(view, *store);
  } else {
    stop_share_in_background(app, "page_reloaded");
  }
}

bool replaced_by_failed_load(WebLoadStatus status, WebErrorDomain domain, int code, std::string_view target,
                             std::string_view shown) {
  // The same decision as the one that sends the window to the offline page
  // (on_navigation_completed, after the shell's check of failure_left_app_page).
  auto completion = load_completion(status, domain, code);
  if (!completion || !load_failed(*completion)) return false;
  if (failure_left_app_page(target, shown)) return false;
  return !site_page_rules().is_local_page(target);
}

std::string document_announcement_script(std::string_view marker) {
  // Runs before any script of the page, so the page cannot have replaced console.debug yet.
  return "console.debug(" + nlohmann::json(std::string(marker)).dump() + ");";
}

std::optional<LoadCompletion> load_completion(WebLoadStatus status, WebErrorDomain domain, int code) {
  switch (status) {
    case WebLoadStatus::started:
      return std::nullopt;
    case WebLoadStatus::stopped:
      return LoadCompletion{false, 14, 0};  // cancelled
    case WebLoadStatus::succeeded:
      return LoadCompletion{true, 0, domain == WebErrorDomain::http_status ? code : 0};
    case WebLoadStatus::failed:
      break;
  }
  if (domain == WebErrorDomain::http_status) return LoadCompletion{false, 0, code};
  if (domain == WebErrorDomain::certificate) return LoadCompletion{false, 5, 0};  // certificate invalid
  // Network error codes onto the statuses the failure rule knows.
  struct Map {
    int net_error;
    int status;
  };
  static constexpr std::array<Map, 12> kMap = {{
      {-3, 14},    // aborted: cancelled by a newer navigation or a stop
      {-103, 9},   // connection aborted
      {-338, 17},  // credentials wanted
      {-127, 18},  // proxy credentials wanted
      {-323, 18},
      {-7, 7},  // timed out
      {-118, 7},
      {-100, 8},   // connection closed
      {-101, 10},  // connection reset
      {-106, 11},  // disconnected
      {-102, 12},  // cannot connect
      {-105, 13},  // host name not resolved
  }};
  for (const auto& m : kMap) {
    if (m.net_error == code) return LoadCompletion{false, m.status, 0};
  }
  if (domain == WebErrorDomain::dns) return LoadCompletion{false, 13, 0};
  return LoadCompletion{false, 0, 0};
}

bool load_failed(const LoadCompletion& c) {
  static constexpr std::array<int, 4> kNotFailures = {14, 9, 17, 18};
  const bool network_failure =
      !c.is_success &&
      std::find(kNotFailures.begin(), kNotFailures.end(), c.web_error_status) == kNotFailures.end() &&
      c.http_status == 0;
  const bool gateway = c.http_status == 502 || c.http_status == 503 || c.http_status == 504;
  return network_failure || gateway;
}

const PageRules& site_page_rules() {
  static const PageRules rules{
      [](std::string_view url) {
        auto parsed = Url::parse(url);
        return parsed && is_app_page(*parsed);
      },
      [](std::string_view url) {
        auto parsed = Url::parse(url);
        return parsed && is_local_page(*parsed);
      },
      [](std::string_view target, bool offline) { return splash_url(target, offline).href(); },
  };
  return rules;
}

Result<void> on_navigation_completed(const PageRules& rules, std::string_view start_url, WebView& sender,
                                     const LoadCompletion& completion,
                                     std::optional<std::string_view> reported) {
  const bool failed = load_failed(completion);
  std::string page;
  if (reported) {
    page = std::string(*reported);
  } else {
    auto source = sender.webview_url();
    if (!source) return make_error(source.error());
    page = std::move(source).value();
  }
  if (!failed) return {};
  // A source that is no URL is neither a local nor an app page, so it falls to start_url.
  if (rules.is_local_page(page)) return {};
  const std::string target = rules.is_app_page(page) ? page : std::string(start_url);
  return sender.webview_navigate(rules.splash_url(target, true));
}

}  // namespace palvorn
