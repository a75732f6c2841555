/*
 * Carries out the window, zoom, reload, autostart and settings commands, answering with JSON text
 * or an error. Windows and the settings store come in as parameters, already taken from the call;
 * autostart is looked up here in the app's registry, so each command decides what its absence
 * means. Small answers are put together by hand as JSON text.
 */
#include "commands/window_commands.hpp"

#include <nlohmann/json.hpp>

#include "autostart/autostart.hpp"
#include "bridge/bridge.hpp"
#include "config/config.hpp"
#include "site/url_rules.hpp"
#include "settings/settings.hpp"
#include "updates/status.hpp"
#include "util/json_number.hpp"

namespace palvorn {
namespace {

// A state that cannot be read counts as not maximized and as focused, so a failed query does not
// fail the command.
std::string window_state_text(Window& window) {
  const bool maximized = window.is_maximized().value_or(false);
  const bool focused = window.is_focused().value_or(true);
  std::string text = "{\"maximized\":";
  text += maximized ? "true" : "false";
  text += ",\"focused\":";
  text += focused ? "true" : "false";
  text += '}';
  return text;
}

// Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Only the sign of step counts: 5 moves one level just as 1 does, and 0 resets to 1.0. The loops
// find the nearest level only if kZoomLevels is in ascending order; beyond either end, the end
// level is returned.
double next_zoom_level(double current, std::int32_t step) {
  if (step == 0) return 1.0;
  if (step > 0) {
    for (double level : kZoomLevels) {
      // The tolerance makes a factor that is a rounding error off a level count as that level.
      // Without it, a step up from 0.9999999 could land on a level of 1.0 and seem to do nothing.
      if (level > current + kZoomTolerance) return level;
    }
    return kZoomLevels.back();
  }
  for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it) {
    if (*it < current - kZoomTolerance) return *it;
  }
  return kZoomLevels.front();
}

Answer app_zoom(std::shared_ptr<Window> window, std::int32_t step, std::shared_ptr<SettingsStore> settings) {
  const double factor = next_zoom_level(settings->get().zoom, step);
  // The window comes first, so a factor it refuses is not saved.
  if (auto applied = window->webview_set_zoom(factor); !applied) return Error{applied.error()};
  // Saved on every success, also when the factor did not change.
  settings->set_zoom(factor);
  return format_json_number(factor);
}

Answer window_control(std::shared_ptr<Window> window, std::string action) {
  Result<void> done;
  if (action == "drag") {
    done = window->begin_drag();
  } else if (action == "close") {
    done = window->close_request();
  } else if (action == "minimize") {
    done = window->minimize();
  } else if (action == "toggle_maximize") {
    // An unreadable state counts as not maximized, so the toggle then maximizes.
    done = window->is_maximized().value_or(false) ? window->unmaximize() : window->maximize();
  } else if (action != "state") {
    return Error{"unknown_action"};
  }
  if (!done) return Error{done.error()};
  return window_state_text(*window);
}

// Navigates to a splash URL built from the target instead of reloading in place. The current
// address is the target only if it can be read and parsed and is an app page; otherwise
// start_url() is used.
Answer app_reload(std::shared_ptr<Window> window) {
  std::string target;
  if (auto current = window->webview_url()) {
    if (auto url = Url::parse(current.value()); url && is_app_page(*url)) target = url->href();
  }
  if (target.empty()) target = start_url().href();
  if (auto navigated = window->webview_navigate(splash_url(target, false).href()); !navigated) {
    return Error{navigated.error()};
  }
  return answer_null();
}

Answer open_devtools(std::shared_ptr<Window>) {
  // Developer tools are not part of this client; the shortcut script still calls this.
  return answer_null();
}

Answer desktop_state(AppHandle app, std::shared_ptr<SettingsStore> settings,
                     std::shared_ptr<Updates> updates) {
  const bool minimize = settings->get().minimize_to_tray;
  bool autostart = false;
  // Without the component, or when its query fails, autostart reads as off, and the page still
  // gets the rest of the state.
  if (auto component = app->states().lookup<Autostart>()) autostart = component->is_enabled().value_or(false);

  std::string text = "{\"version\":";
  text += json_string(config::kVersion);
  text += ",\"platform\":";
  text += json_string(kPlatformName);
  text += ",\"minimizeToTray\":";
  text += minimize ? "true" : "false";
  text += ",\"autostart\":";
  text += autostart ? "true" : "false";
  text += ",\"update\":";
  write_update_status(update_status_snapshot(*updates), text);
  text += '}';
  return text;
}

Answer set_minimize_to_tray(bool on, std::shared_ptr<SettingsStore> settings) {
  settings->set_minimize_to_tray(on);
  return answer_null();
}

Answer set_autostart(AppHandle app, bool on) {
  auto component = app->states().lookup<Autostart>();
  if (!component) return Error{"start at login is not available on this system"};
  auto changed = on ? component->enable() : component->disable();
  if (!changed) return Error{changed.error()};
  // The state is asked for again instead of echoing the request, so the page learns what the
  // component now reports, even if that differs from what it wanted.
  auto enabled = component->is_enabled();
  if (!enabled) return Error{enabled.error()};
  return answer_bool(enabled.value());
}

}  // namespace palvorn
