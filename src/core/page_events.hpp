#pragma once
// How any concern reports to the page: one desktop event (a kind and a JSON value). Start-up
// registers the implementation (the bridge's emitter) in the state registry.

#include <nlohmann/json.hpp>
#include <string>

namespace palvorn {

class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // Any thread, and it never waits for the event-loop thread (push-to-talk sends while holding
  // a lock the event loop may be waiting for). Dropped when the page cannot receive it.
  virtual void send(std::string kind, nlohmann::json data) = 0;
};

}  // namespace palvorn
