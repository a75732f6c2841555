#pragma once
// The port push-to-talk watches global input through: every key and side-button change of the
// whole desktop, whichever program has the focus, observed without taking it from anyone.

#include <cstdint>
#include <memory>

#include "util/result.hpp"

namespace palvorn {

// A key change as a PC keyboard reports it: the scan code of scan code set 1 and whether it
// carries the E0 prefix (an "extended" key).
struct KeyInput {
  std::uint32_t scan_code = 0;
  bool extended = false;
  bool down = false;
};

// A side-button change: 1 = first side button, 2 = second.
struct ButtonInput {
  std::uint16_t x_button = 0;
  bool down = false;
};

// Receives input on the hook thread. Must return at once: it runs for every key and button.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void on_key(const KeyInput& key) = 0;
  virtual void on_button(const ButtonInput& button) = 0;
};

// Watching that is set up and running for one hook thread.
class InputHookSession {
 public:
  virtual ~InputHookSession() = default;
  // Hook thread: delivers input to `sink` until quit() is called or the watch breaks down.
  virtual void pump(InputSink& sink) = 0;
  // Any thread, any number of times, also before pump() or after it returned: pump() returns
  // soon after. Never blocks.
  virtual void quit() = 0;
};

class InputHook {
 public:
  virtual ~InputHook() = default;
  // Hook thread: sets up the watch on a connection of its own. The error text only explains why
  // (no display, no support, refused); callers answer their own code.
  virtual Result<std::shared_ptr<InputHookSession>> install() = 0;
};

}  // namespace palvorn
