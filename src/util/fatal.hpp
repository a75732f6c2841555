#pragma once
#include <functional>
#include <string_view>

namespace palvorn {

// Writes `message` to stderr and ends the process at once: no unwinding, no clean-up, no exit
// event; only the last-moment duty set with `set_fatal_duty` runs first.
[[noreturn]] void fatal(std::string_view message);

// What must still happen before a fatal error ends the process (writing out settings whose
// change was already answered). It runs at most once, on the thread that met the error.
void set_fatal_duty(std::function<void()> duty);

}  // namespace palvorn
