#pragma once
// Global key and side-button input on X11: XInput2 raw events selected on the root window, on a
// connection of the hook thread's own. Raw events are copies sent to every client that asks, so
// no other program loses a key or a click (nothing is grabbed).

#include <memory>
#include <string>

#include "ptt/input_hook.hpp"

namespace palvorn {

class XInputHook final : public InputHook {
 public:
  // `display` names the X display; empty means the session's ($DISPLAY).
  explicit XInputHook(std::string display = {}) : display_(std::move(display)) {}
  Result<std::shared_ptr<InputHookSession>> install() override;

 private:
  std::string display_;
};

}  // namespace palvorn
