/*
 * Decides what the web view and the window "main" may do, reaching the rest of the client only
 * through HookServices, where an unbound service is skipped or counts as a no. Navigations and new
 * windows share the same app-page test and fall back to open_external. For a finished load,
 * load_completion puts the engine's report into common terms, load_failed judges it, and
 * on_navigation_completed acts on the verdict. The only state kept between calls is
 * last_maximized.
 */
#include "main/hooks.hpp"

#include <algorithm>
#include <array>

namespace palvorn {

// Starts false, so a window that opens maximized sends an event on its first resize.
std::atomic<bool> last_maximized{false};

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Both states are read afresh, so focus and resize events carry the same full pair. A query that
// fails counts as focused and not maximized.
void send_window_event(const AppHandle& app, const HookServices& services, Window& window) {
  const bool focused = window.is_focused().value_or(true);
  const bool maximized = window.is_maximized().value_or(false);
  if (services.emit_desktop_event) {
    services.emit_desktop_event(app, "window",
                                nlohmann::json{{"focused", focused}, {"maximized", maximized}});
  }
}

bool app_page(const HookServices& s, std::string_view url) { return s.is_app_page && s.is_app_page(url); }
bool local_page(const HookServices& s, std::string_view url) {
  return s.is_local_page && s.is_local_page(url);
}

}  // namespace

std::string url_scheme(std::string_view url) {
  // As a URL parser does: leading/trailing controls and spaces go, tabs and newlines anywhere.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  std::string scheme;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    if (scheme.empty() ? !is_alpha(c) : !(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return {};
    }
    scheme += lower(c);
  }
  // The text ended before a colon, as in a relative link such as "page".
  return {};
}

void open_external(const HookServices& services, std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  if (services.open_with_default_handler) services.open_with_default_handler(std::string(url));
}

bool on_navigation(const HookServices& services, std::string_view url) {
  // These tests must come before open_external, or an app page served over https would open in the
  // desktop's browser.
  if (app_page(services, url) || local_page(services, url)) return true;
  const std::string scheme = url_scheme(url);
  if (scheme == "about" || scheme == "data" || scheme == "blob") return true;
  open_external(services, url);
  return false;
}

void on_new_window(const AppHandle& app, const HookServices& services, std::string_view url) {
  if (app_page(services, url)) {
    if (auto main = app->find_window("main")) (void)main->webview_navigate(std::string(url));
    return;
  }
  open_external(services, url);
}

// The share stops when a load starts, because the page that ran it is being replaced; the zoom
// waits until the new page has finished.
void on_page_load(const AppHandle& app, const HookServices& services, Window& window, PageLoad event) {
  if (event == PageLoad::finished) {
    if (services.apply_saved_zoom) services.apply_saved_zoom(app, window);
  } else if (services.stop_share_in_background) {
    services.stop_share_in_background(app, "page_reloaded");
  }
}

PermissionKind permission_kind_for(WebFeature feature) {
  switch (feature) {
    case WebFeature::notifications:
      return PermissionKind::notifications;
    case WebFeature::geolocation:
      return PermissionKind::geolocation;
    // Microphone and camera share one rule, so a request for both answers as either does.
    case WebFeature::media_audio_capture:
    case WebFeature::media_audio_video_capture:
      return PermissionKind::microphone;
    case WebFeature::media_video_capture:
      return PermissionKind::camera;
    case WebFeature::desktop_video_capture:
    case WebFeature::desktop_audio_video_capture:
      return PermissionKind::screen_capture;
    case WebFeature::mouse_lock:
      break;
  }
  // Reached by mouse_lock and by a number WebFeature does not name; on_permission_request answers
  // use_default for it.
  return PermissionKind::other;
}

PermissionAnswer on_permission_request(const HookServices& services, Window& window, PermissionKind kind) {
  auto url = window.webview_url();
  // Judged by the page the view shows now. If its URL cannot be read, the page counts as foreign
  // and is not granted anything here.
  const bool own = url.ok() && app_page(services, url.value());
  switch (kind) {
    case PermissionKind::microphone:
    case PermissionKind::camera:
    case PermissionKind::notifications:
      return own ? PermissionAnswer::allow : PermissionAnswer::use_default;
    // The native capture test comes before the page test, so even an app page is denied when
    // native capture exists.
    case PermissionKind::screen_capture:
      // With native capture the page uses the client's own share instead.
      if (services.window_capture_supported && services.window_capture_supported())
        return PermissionAnswer::deny;
      return own ? PermissionAnswer::allow : PermissionAnswer::use_default;
    default:
      return PermissionAnswer::use_default;
  }
}

// The order of the tests matters. HTTP status and certificate reports are settled before the
// table, because their codes need no lookup; the dns domain comes after it, so a listed code keeps
// its own status. In the dns domain, -7 gives 7 and an unlisted code gives 13.
std::optional<LoadCompletion> load_completion(WebLoadStatus status, WebErrorDomain domain, int code) {
  switch (status) {
    case WebLoadStatus::started:
      return std::nullopt;
    case WebLoadStatus::stopped:
      return LoadCompletion{false, 14, 0};  // cancelled
    case WebLoadStatus::succeeded:
      // A served page can still be a gateway answer: code 503 in the HTTP status domain is kept as
      // {true, 0, 503}, which load_failed counts as a failure.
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
  // The entries that give 9, 14, 17 or 18 match kNotFailures in load_failed, so those loads never
  // bring up the offline page; the other entries do count as failures.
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
  // Status 0 is not in kNotFailures, so an unknown error counts as a failed load.
  return LoadCompletion{false, 0, 0};
}

bool load_failed(const LoadCompletion& c) {
  static constexpr std::array<int, 4> kNotFailures = {14, 9, 17, 18};
  // A nonzero HTTP status means the server answered, so {false, 0, 404} is no network failure,
  // while {false, 7, 0} is one.
  const bool network_failure =
      !c.is_success &&
      std::find(kNotFailures.begin(), kNotFailures.end(), c.web_error_status) == kNotFailures.end() &&
      c.http_status == 0;
  const bool gateway = c.http_status == 502 || c.http_status == 503 || c.http_status == 504;
  return network_failure || gateway;
}

Result<void> on_navigation_completed(const HookServices& services, std::string_view start_url, Window& sender,
                                     const LoadCompletion& completion,
                                     std::optional<std::string_view> reported) {
  const bool failed = load_failed(completion);
  std::string page;
  if (reported) {
    page = std::string(*reported);
  } else {
    auto source = sender.webview_url();
    // This runs before the verdict is used, so an unreadable URL is reported even when the load
    // succeeded.
    if (!source) return make_error(source.error());
    page = std::move(source).value();
  }
  if (!failed) return {};
  // A source that is no URL is neither a local nor an app page, so it falls to start_url.
  if (local_page(services, page)) return {};
  // The loading page gets the failed app page as its target, so a retry returns there and not to
  // the start.
  const std::string target = app_page(services, page) ? page : std::string(start_url);
  if (!services.splash_url) return {};
  return sender.webview_navigate(services.splash_url(target, true));
}

bool on_window_event(const AppHandle& app, const HookServices& services, Window& window,
                     WindowEventKind event) {
  if (window.label() != "main") return false;
  switch (event) {
    case WindowEventKind::focus_changed:
      send_window_event(app, services, window);
      return false;
    case WindowEventKind::resized: {
      const bool current = window.is_maximized().value_or(false);
      // The exchange stores the new state and returns the old one, so the many resizes of a drag
      // send nothing until the state flips: from false, the readings false, true, true send one
      // event.
      if (last_maximized.exchange(current) != current) send_window_event(app, services, window);
      return false;
    }
    case WindowEventKind::close_requested:
      // Asked at each close request, so a changed setting counts from the next one.
      if (services.minimize_to_tray && services.minimize_to_tray()) {
        (void)window.hide();
        return true;
      }
      return false;
    case WindowEventKind::other:
      return false;
  }
  return false;
}

}  // namespace palvorn
