#pragma once
// What the native side gives every page beyond the invoke function: the init object, the
// keyboard shortcuts, and page events ("velmora:desktop").

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "main/app.hpp"

namespace palvorn {

// The platform name the pages and the site know the client by.
inline constexpr std::string_view kPlatformName = "windows";

// Whether screens and windows can be captured natively; computed once per process by the
// capture layer. A build without capture answers false.
bool window_capture_supported();

struct DesktopObjectParams {
  std::string version;                      // package version text
  bool share = false;                       // window_capture_supported()
  std::string start_url;                    // text of start_url()
  std::optional<std::string> fallback_url;  // the backup site, production site only
};

// The init script that defines the frozen window.__VELMORA_DESKTOP__ object.
std::string desktop_object_script(const DesktopObjectParams& params);

// The same, from the built-in configuration and window_capture_supported().
std::string desktop_object_script();

// The init script that maps reload and zoom keys onto commands before the page sees them.
// `devtools` enables Ctrl/Meta+Shift+I; it is false in this build.
std::string shortcut_script(bool devtools = false);

// The script that dispatches one "velmora:desktop" event with {"data":data,"kind":kind}.
std::string desktop_event_script(std::string_view kind, const nlohmann::json& data);

// Sends a page event to the window "main". Any thread; the work runs on the event loop. Dropped
// when there is no such window, its URL cannot be read, or it does not show an app page.
void emit_desktop_event(const AppHandle& app, std::string kind, nlohmann::json data);

}  // namespace palvorn
