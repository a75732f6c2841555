#pragma once
// Where push-to-talk sends its page events. Start-up hands in the desktop bridge's emitter.

#include <nlohmann/json.hpp>
#include <string>

namespace palvorn {

class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // Any thread. Must not wait for the event-loop thread: push-to-talk calls it while holding
  // its binding lock, which the event-loop thread can be waiting for.
  virtual void emit_desktop_event(std::string kind, nlohmann::json data) = 0;
};

}  // namespace palvorn
