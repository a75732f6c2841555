#pragma once
// Window events of "main": focus and maximized changes reach the page as "window" events, and
// a close hides the window to the tray while minimize-to-tray is on. Event-loop thread.

#include <atomic>

#include "core/app.hpp"

namespace palvorn {

// What the window-event hook remembers between events: the maximized state of "main" last
// seen on a resize. A state object start-up registers.
struct MainWindowState {
  std::atomic<bool> last_maximized{false};
};

enum class WindowEventKind { focus_changed, resized, close_requested, other };

// Acts on the window "main" only. Answers true when the close must be prevented (the window
// was hidden to the tray instead).
bool on_window_event(const AppHandle& app, Window& window, WindowEventKind event);

}  // namespace palvorn
