#pragma once
// Page loads in the window "main": a load that starts stops a running share, a finished one
// gets the saved zoom, and a failed navigation goes to the offline loading page.
// Event-loop thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"

namespace palvorn {

enum class PageLoad { started, finished };
void on_page_load(const AppHandle& app, WebView& view, PageLoad event);

// The outcome of a navigation in the terms the failure rule uses.
struct LoadCompletion {
  bool is_success = false;
  int web_error_status = 0;  // 0 unknown; 9 aborted, 14 cancelled, 17/18 credentials wanted, …
  int http_status = 0;       // 0 when no response was received
};

// The web engine's load report (status and error domain numbered as the engine numbers them;
// `code` is a negative network error, or the HTTP status in the HTTP status domain).
enum class WebLoadStatus : int { started = 0, stopped = 1, succeeded = 2, failed = 3 };
enum class WebErrorDomain : int {
  none = 0,
  internal = 1,
  connection = 2,
  certificate = 3,
  http = 4,
  ftp = 5,
  dns = 6,
  http_status = 7,
};
// Nothing for a load that has only started.
std::optional<LoadCompletion> load_completion(WebLoadStatus status, WebErrorDomain domain, int code);

// Whether a main-frame load report means the shown document goes without a new document of its
// own saying so: the load of `target` failed and the window goes to the offline loading page for
// it, while `shown` is the page the engine still shows. A page that loads replaces the old one
// when its document commits, long before its load ends (which may be never, while a subresource
// hangs), so the new document itself reports that; and a share its page starts meanwhile is its
// own. A failure that leaves the shown app page in place (failure_left_app_page), a local page
// that fails and a failure the failure rule does not count keep the document, and so whatever
// it runs. Starts say nothing (the engine also reports them for navigations the client refused
// and for links that turn into downloads); cancelled and stopped loads leave the page as it was.
bool replaced_by_failed_load(WebLoadStatus status, WebErrorDomain domain, int code, std::string_view target,
                             std::string_view shown);

// The script that makes every new main-frame document announce itself, at its creation, with
// `marker` (a text the page cannot know) on the console; the shell turns that into a page load.
std::string document_announcement_script(std::string_view marker);

// A network failure other than a cancel, abort or credentials request, or a gateway answer
// (502, 503, 504) whatever else; a site's own 404 or 500 page is not a failure.
bool load_failed(const LoadCompletion& completion);

// Which pages are the app's and the local ones, and the loading page's URL: the site's rules
// (site_page_rules()), or a test's stand-in for a local site.
struct PageRules {
  std::function<bool(std::string_view url)> is_app_page;
  std::function<bool(std::string_view url)> is_local_page;
  std::function<std::string(std::string_view target, bool offline)> splash_url;
};
const PageRules& site_page_rules();

// After a navigation of `sender` ends: a failed load sends it to the offline loading page,
// whose target is the failed page when that is an app page, else `start_url`. The loading
// page is never replaced by itself. Answers the navigation's error, if any.
// `page` is the navigation's URL as the engine reports it: a failed navigation leaves the
// previous page on screen, so the web view's own URL (used when `page` is absent) would name
// that one instead.
Result<void> on_navigation_completed(const PageRules& rules, std::string_view start_url, WebView& sender,
                                     const LoadCompletion& completion,
                                     std::optional<std::string_view> page = std::nullopt);

}  // namespace palvorn
