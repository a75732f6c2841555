#pragma once
// Bringing the window "main" back, as the tray, a second start and a notification click do.

#include "core/app.hpp"

namespace palvorn {

// Unminimizes, shows and focuses the window "main", each step tried on its own. Any thread:
// the work runs on the event loop.
inline void show_main_window(const AppHandle& app) {
  if (!app) return;
  app->run_on_main([app] {
    auto window = app->find_window("main");
    if (!window) return;
    // Each step is tried even when the one before failed.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
}

}  // namespace palvorn
