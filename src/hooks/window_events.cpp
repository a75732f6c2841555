/*
 * Reports the main window's focus and maximized state to the page and decides whether a close
 * request goes through. Focus changes and resizes both end in one sender that queries the two
 * states afresh, so each event carries the full pair. MainWindowState, shared through the state
 * registry, filters the resizes.
 */
#include "hooks/window_events.hpp"

#include <nlohmann/json.hpp>

#include "core/page_events.hpp"
#include "core/tray.hpp"
#include "settings/settings.hpp"

namespace palvorn {
namespace {

void send_window_event(const AppHandle& app, Window& window) {
  const bool focused = window.is_focused().value_or(true);
  const bool maximized = window.is_maximized().value_or(false);
  if (auto events = app->states().lookup<PageEvents>())
    events->send("window", nlohmann::json{{"focused", focused}, {"maximized", maximized}});
}

bool minimize_to_tray(const AppHandle& app) {
  auto store = app->states().lookup<SettingsStore>();
  // Before a settings store is registered, the default of a fresh Settings decides.
  return store ? store->get().minimize_to_tray : Settings{}.minimize_to_tray;
}

}  // namespace

bool on_window_event(const AppHandle& app, Window& window, WindowEventKind event) {
  if (window.label() != "main") return false;
  switch (event) {
    case WindowEventKind::focus_changed:
      send_window_event(app, window);
      return false;
    case WindowEventKind::resized: {
      const bool current = window.is_maximized().value_or(false);
      auto state = app->states().lookup<MainWindowState>();
      // The exchange stores the new state and yields the old one in one step, so a drag that fires
      // many resizes sends nothing until the maximized state flips.
      if (state && state->last_maximized.exchange(current) != current) send_window_event(app, window);
      return false;
    }
    case WindowEventKind::close_requested:
      if (minimize_to_tray(app)) {
        // Without a tray host nothing could bring a hidden window back: minimize it instead.
        if (tray_host_available(*app)) {
          (void)window.hide();
        } else {
          (void)window.minimize();
        }
        // The close is held back even when hiding or minimizing failed, as their results are
        // dropped.
        return true;
      }
      return false;
    case WindowEventKind::other:
      return false;
  }
  return false;
}

}  // namespace palvorn
