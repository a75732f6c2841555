#pragma once
// The input hook of a session where global input cannot be watched (no X display, a Wayland
// session, a build without the X11 layer): every install fails, so binding answers "hook_failed"
// instead of a hook that would silently miss other programs' input.

#include <string>

#include "ptt/input_hook.hpp"

namespace palvorn {

class UnavailableInputHook final : public InputHook {
 public:
  explicit UnavailableInputHook(std::string reason) : reason_(std::move(reason)) {}
  Result<std::shared_ptr<InputHookSession>> install() override { return Error{reason_}; }

 private:
  std::string reason_;
};

}  // namespace palvorn
