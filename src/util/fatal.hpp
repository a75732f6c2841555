#pragma once
#include <string_view>

namespace palvorn {

// Writes `message` to stderr and ends the process at once: no unwinding, no clean-up, no exit event.
[[noreturn]] void fatal(std::string_view message);

}  // namespace palvorn
