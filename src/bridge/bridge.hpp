#pragma once
// What the native side gives every page beyond the invoke function: the init object, the
// keyboard shortcuts, and page events ("velmora:desktop").

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/page_events.hpp"

namespace palvorn {

// The platform name the pages and the site know the client by.
inline constexpr std::string_view kPlatformName = "windows";

struct DesktopObjectParams {
  std::string version;                      // package version text
  bool share = false;                       // screens and windows can be captured natively
  std::string start_url;                    // text of start_url()
  std::optional<std::string> fallback_url;  // the backup site, production site only
};

// The init script that defines the frozen window.__VELMORA_DESKTOP__ object.
std::string desktop_object_script(const DesktopObjectParams& params);

// The same, from the built-in configuration; `share` is the capture port's answer.
std::string desktop_object_script(bool share);

// The init script that maps reload and zoom keys onto commands before the page sees them.
// `devtools` enables Ctrl/Meta+Shift+I; it is false in this build.
std::string shortcut_script(bool devtools = false);

// The script that dispatches one "velmora:desktop" event with {"data":data,"kind":kind}.
std::string desktop_event_script(std::string_view kind, const nlohmann::json& data);

// Sends a page event to the window "main". Any thread; the work runs on the event loop. Dropped
// when there is no such window, its URL cannot be read, or it does not show an app page.
void emit_desktop_event(const AppHandle& app, std::string kind, nlohmann::json data);

// The app's page-event sender: emit_desktop_event on the app it was made for. It holds the app
// weakly, since the app's state registry holds it.
class DesktopEventEmitter final : public PageEvents {
 public:
  explicit DesktopEventEmitter(const AppHandle& app) : app_(app) {}
  void send(std::string kind, nlohmann::json data) override {
    if (auto app = app_.lock()) emit_desktop_event(app, std::move(kind), std::move(data));
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace palvorn
