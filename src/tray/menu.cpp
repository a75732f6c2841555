#include "tray/menu.hpp"

#include <chrono>
#include <iostream>

#include "runtime/runtime.hpp"
#include "share/share.hpp"
#include "updates/status.hpp"

namespace palvorn {

namespace {

// How soon a menu built while the share lock was busy is built again.
constexpr std::chrono::milliseconds kBusyShareRetry{100};

TrayMenuItem item(std::string id, std::string text) {
  return TrayMenuItem{false, std::move(id), std::move(text), true};
}

}  // namespace

TrayMenu tray_menu(bool share_item, bool update_item) {
  TrayMenu menu;
  menu.items.push_back(item("open", "Open Palvorn"));
  if (share_item) menu.items.push_back(item("stop-share", "Stop Sharing Your Screen"));
  if (update_item) menu.items.push_back(item("update", "Restart to Update"));
  menu.items.push_back(TrayMenuItem{true, {}, {}, true});
  menu.items.push_back(item("quit", "Quit Palvorn"));
  return menu;
}

std::optional<bool> share_session_present_now(const AppHandle& app) {
  auto share = app->states().lookup<Share>();
  if (!share) return std::nullopt;
  auto guard = share->lock.try_lock();
  if (!guard) return std::nullopt;
  return share->session != nullptr;
}

namespace {

// The menu for the current update state and what the share lock told (nothing when busy).
TrayMenu menu_for(const AppHandle& app, std::optional<bool> share_present) {
  auto updates = app->states().lookup<Updates>();
  return tray_menu(share_present.value_or(false), updates && updates->has_pending());
}

}  // namespace

TrayMenu build_tray_menu(const AppHandle& app) { return menu_for(app, share_session_present_now(app)); }

void refresh_tray_menu(const AppHandle& app) {
  app->run_on_main([app] {
    auto tray = app->tray("main");
    if (!tray) return;
    const auto share_present = share_session_present_now(app);
    (void)tray->set_menu(menu_for(app, share_present));
    // A busy lock says nothing about the share (a watch tick holds it for a moment, right when a
    // start refreshes the menu): look again shortly, or a live share would keep a menu without
    // its stop item until it ends.
    if (!share_present && app->states().lookup<Share>()) {
      rt::spawn_async_task([](AppHandle app) -> rt::Task<void> {
        co_await rt::sleep_for(kBusyShareRetry);
        refresh_tray_menu(app);
      }(app));
    }
  });
}

void on_tray_menu_event(const AppHandle& app, std::string_view id, const TrayActions& actions) {
  if (id == "open") {
    if (actions.show_main_window) actions.show_main_window(app);
  } else if (id == "stop-share") {
    if (actions.stop_share_in_background) actions.stop_share_in_background(app, "tray");
  } else if (id == "update") {
    Result<void> done = actions.restart_to_update ? actions.restart_to_update(app) : make_error("no_update");
    if (!done) std::cerr << "update failed: " << done.error() << std::endl;
  } else if (id == "quit") {
    app->exit(0);
  }
}

void on_tray_icon_event(const AppHandle& app, const TrayEvent& event, const TrayActions& actions) {
  if (event.kind == TrayEvent::Kind::click && event.button == MouseButton::left &&
      event.state == ButtonState::released && actions.show_main_window) {
    actions.show_main_window(app);
  }
}

}  // namespace palvorn
