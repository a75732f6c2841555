#pragma once
// The tray icon "main": its menu, built from the share and update state, and its handlers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/tray.hpp"

namespace palvorn {

// What the tray's items do; bound by the shell to the start-up and update functions.
struct TrayActions {
  std::function<void(const AppHandle&)> show_main_window;
  std::function<void(const AppHandle&, std::string reason)> stop_share_in_background;
  std::function<Result<void>(const AppHandle&)> restart_to_update;
};

// The menu from the two optional items: "open", ["stop-share"], ["update"], separator, "quit".
TrayMenu tray_menu(bool share_item, bool update_item);

// Whether a share session is present, looking only if the share lock is free at this moment:
// nullopt when there is no Share object or its lock is held.
std::optional<bool> share_session_present_now(const AppHandle& app);

// The menu for the current state: "stop-share" while a share runs, "update" while a downloaded
// update waits. The share lock is only tried: while a start or stop holds it, no "stop-share".
TrayMenu build_tray_menu(const AppHandle& app);

// Rebuilds the menu of the tray "main" on the event loop; callable from any thread. Built while
// the share lock is busy, the menu is built again shortly after.
void refresh_tray_menu(const AppHandle& app);

// A chosen menu item. Event-loop thread.
void on_tray_menu_event(const AppHandle& app, std::string_view id, const TrayActions& actions);

// A pointer event on the icon: a released left click shows the window; the rest is ignored.
void on_tray_icon_event(const AppHandle& app, const TrayEvent& event, const TrayActions& actions);

}  // namespace palvorn
