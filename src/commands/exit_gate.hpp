#pragma once
// The exit's last turn: after the exit stop the page still gets a moment to hear the share's
// last event, and its bridge still answers in that moment. Commands that would start work then
// (a share that would join its room after the exit stop, a listing, an install, a hook thread,
// a reveal that waits for the file manager) are refused: nothing would be left to own or end
// that work. Commands that never reject answer what they would without doing it: a
// notification is not shown (false), and the update status is read but no check starts.

#include <string_view>

#include "commands/invoke.hpp"
#include "core/app.hpp"

namespace palvorn {

// What a refused call rejects with.
inline constexpr std::string_view kQuittingText = "quitting";

// Marks the exit as begun; from then on invoke_handler answers calls as below.
// Event-loop thread, once the event loop has ended.
void begin_exit(const AppHandle& app);

// Whether begin_exit has run for this application.
bool exit_begun(const AppHandle& app);

// How `command` is answered once the exit has begun, in place of its body; null for the
// commands that finish within the call and still run as usual (state, window controls,
// settings, the badge, share_stop).
using ExitRunner = void (*)(InvokeCall call);
ExitRunner runner_during_exit(std::string_view command);

}  // namespace palvorn
