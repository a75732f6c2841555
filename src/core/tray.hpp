#pragma once
// The tray icon as the core sees it: a port the shell implements, the menu as plain data, and
// the icon's pointer events.

#include <string>
#include <vector>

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

// A notification-area icon. Event-loop thread only; a failure is the platform's error text.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> set_image(const RgbaImage& image) = 0;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  virtual Result<void> set_menu(const TrayMenu& menu) = 0;
};

}  // namespace palvorn
