#pragma once
// The tray icon as the core sees it: a port the shell implements, the menu as plain data, and
// the icon's pointer events.

#include <functional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "image/rgba_image.hpp"
#include "util/result.hpp"

namespace palvorn {

struct TrayMenuItem {
  bool separator = false;
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  bool enabled = true;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

// Whether the session has a tray host that shows the client's icon right now. Hiding the
// window to the tray is only safe while one does (a host can appear or go at any time, so ask
// when it matters); without one the window is minimized instead. The shell registers it.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual bool available() const = 0;
  // Hands `answer` what `available()` would say once the session's tray is known: at once when
  // it is, else later on the event-loop thread. A host that cannot tell within its own bound
  // answers false then. Never waits.
  virtual void when_known(std::function<void(bool)> answer) { answer(available()); }
};

// Whether hiding to the tray is safe in `app`'s session. With no TrayHost registered the shell
// gives no answer, and hiding is taken to be safe.
inline bool tray_host_available(App& app) {
  auto host = app.states().lookup<TrayHost>();
  return !host || host->available();
}

// A notification-area icon. Event-loop thread only; a failure is the platform's error text.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> set_image(const RgbaImage& image) = 0;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  virtual Result<void> set_menu(const TrayMenu& menu) = 0;
};

}  // namespace palvorn
