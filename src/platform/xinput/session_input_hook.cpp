/*
 * Reads the session variables into plain strings, then picks the hook from those strings alone.
 */
#include "platform/xinput/session_input_hook.hpp"

#include <cstdlib>

#include "platform/xinput/xinput_hook.hpp"
#include "ptt/unavailable_input_hook.hpp"

namespace palvorn {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  // A null from getenv must not reach std::string; unset and empty become the same.
  return value ? value : "";
}

}  // namespace

SessionEnvironment session_environment_from_process() {
  return {env_text("XDG_SESSION_TYPE"), env_text("WAYLAND_DISPLAY"), env_text("DISPLAY")};
}

std::shared_ptr<InputHook> make_session_input_hook(const SessionEnvironment& env) {
  // Checked before the display, because XWayland sets DISPLAY too: "wayland-0" with ":0" still
  // gets the unavailable hook.
  if (env.xdg_session_type == "wayland" || !env.wayland_display.empty())
    return std::make_shared<UnavailableInputHook>("Wayland session");
  if (env.display.empty()) return std::make_shared<UnavailableInputHook>("no X display");
  return std::make_shared<XInputHook>(env.display);
}

}  // namespace palvorn
