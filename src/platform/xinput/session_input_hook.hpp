#pragma once
// Picks the input hook this desktop session can really offer.

#include <memory>
#include <string>

#include "ptt/input_hook.hpp"

namespace palvorn {

struct SessionEnvironment {
  std::string xdg_session_type;  // $XDG_SESSION_TYPE
  std::string wayland_display;   // $WAYLAND_DISPLAY
  std::string display;           // $DISPLAY
};

SessionEnvironment session_environment_from_process();

// XInput2 on an X11 session. Under Wayland other programs' input never reaches an X client, so
// a hook there would silently miss it: that session, like one without a display, gets the
// unavailable hook, whose binding answers "hook_failed".
std::shared_ptr<InputHook> make_session_input_hook(const SessionEnvironment& env);

}  // namespace palvorn
