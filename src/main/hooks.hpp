#pragma once
// What may happen in the window "main": which navigations the web view performs, what a request
// for a new window does, page loads, failed loads, permission requests and window events.
// Every hook runs on the event-loop thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "main/app.hpp"

namespace palvorn {

// What the hooks use from the rest of the client; the shell binds these once at start-up.
struct HookServices {
  std::function<bool(std::string_view url)> is_app_page;
  std::function<bool(std::string_view url)> is_local_page;
  std::function<std::string(std::string_view target, bool offline)> splash_url;
  // The desktop's default handler for a URL (browser, mail program); failures are swallowed.
  std::function<void(const std::string& url)> open_with_default_handler;
  std::function<bool()> minimize_to_tray;  // the current setting
  std::function<void(const AppHandle&, Window&)> apply_saved_zoom;
  std::function<void(const AppHandle&, std::string reason)> stop_share_in_background;
  std::function<bool()> window_capture_supported;
  std::function<void(const AppHandle&, std::string kind, nlohmann::json data)> emit_desktop_event;
};

// The services bound to the client's URL rules, settings, share and page events; the shell
// supplies the desktop's link opener.
HookServices hook_services(const AppHandle& app,
                           std::function<void(const std::string&)> open_with_default_handler);

// The scheme of `url` in lower case, as a URL parser reads it; empty when it has none.
std::string url_scheme(std::string_view url);

// Hands a web or mail link ("http", "https", "mailto" only) to the desktop's default handler.
void open_external(const HookServices& services, std::string_view url);

// True lets the web view go to `url`: the app's pages, the local pages, and "about", "data"
// and "blob" URLs. Anything else is opened outside (when open_external takes it) and refused.
bool on_navigation(const HookServices& services, std::string_view url);

// A page asked for a new window. None is ever created: an app page loads in "main" instead,
// anything else is opened outside.
void on_new_window(const AppHandle& app, const HookServices& services, std::string_view url);

enum class PageLoad { started, finished };
void on_page_load(const AppHandle& app, const HookServices& services, Window& window, PageLoad event);

// Permission kinds as the client numbers them.
enum class PermissionKind : int {
  microphone = 0,
  camera = 1,
  geolocation = 2,
  notifications = 3,
  clipboard_read = 4,
  screen_capture = 5,
  midi_sysex = 6,
  other_sensors = 7,
  local_fonts = 9,
  window_management = 10,
  multiple_automatic_downloads = 12,
  file_read_write = 13,
  autoplay = 14,
  other = 15,
};
enum class PermissionAnswer : int { allow = 0, deny = 1, use_default = 2 };

// The web engine's feature requests, numbered as the engine numbers them.
enum class WebFeature : int {
  notifications = 0,
  geolocation = 1,
  media_audio_capture = 2,
  media_video_capture = 3,
  media_audio_video_capture = 4,
  mouse_lock = 5,
  desktop_video_capture = 6,
  desktop_audio_video_capture = 7,
};
PermissionKind permission_kind_for(WebFeature feature);

PermissionAnswer on_permission_request(const HookServices& services, Window& window, PermissionKind kind);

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

// A network failure other than a cancel, abort or credentials request, or a gateway answer
// (502, 503, 504) whatever else; a site's own 404 or 500 page is not a failure.
bool load_failed(const LoadCompletion& completion);

// After a navigation of `sender` ends: a failed load sends it to the offline loading page,
// whose target is the failed page when that is an app page, else `start_url`. The loading
// page is never replaced by itself. Answers the navigation's error, if any.
// `page` is the navigation's URL as the engine reports it: a failed navigation leaves the
// previous page on screen, so the web view's own URL (used when `page` is absent) would name
// that one instead.
Result<void> on_navigation_completed(const HookServices& services, std::string_view start_url, Window& sender,
                                     const LoadCompletion& completion,
                                     std::optional<std::string_view> page = std::nullopt);

enum class WindowEventKind { focus_changed, resized, close_requested, other };

// The maximized state of "main" last seen on a resize.
extern std::atomic<bool> last_maximized;

// Acts on the window "main" only. Answers true when the close must be prevented (the window
// was hidden to the tray instead).
bool on_window_event(const AppHandle& app, const HookServices& services, Window& window,
                     WindowEventKind event);

}  // namespace palvorn
