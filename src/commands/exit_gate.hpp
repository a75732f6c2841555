#pragma once
// The exit's last turn: after the exit stop the page still gets a moment to hear the share's
// last event, and its bridge still answers in that moment. Commands that would start work then
// (a share that would join its room after the exit stop, a listing, an update, a hook thread, a
// notification) are refused: nothing would be left to own or end that work.

#include <string_view>

#include "core/app.hpp"

namespace palvorn {

// What a refused call rejects with.
inline constexpr std::string_view kQuittingText = "quitting";

// Marks the exit as begun; from then on invoke_handler refuses the commands that start work.
// Event-loop thread, once the event loop has ended.
void begin_exit(const AppHandle& app);

// Whether begin_exit has run for this application.
bool exit_begun(const AppHandle& app);

// Whether `command` starts work that would outlive the exit (and so is refused once it began).
bool starts_work(std::string_view command);

}  // namespace palvorn
