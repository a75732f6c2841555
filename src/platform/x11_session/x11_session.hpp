#pragma once
// Small requests to the X session that the toolkit does not make the way the client needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace palvorn::x11 {

// Why the X display `display` (null: $DISPLAY) cannot be used, or nothing when it answers.
// The toolkit aborts the process on an unreachable display, and waits forever on one that
// accepts the connection and never answers, so start-up asks first, within `deadline`:
// "cannot open the display <name>: no answer in <n> s" when the greeting or a first round
// trip does not come in time.
inline constexpr std::chrono::milliseconds kDisplayDeadline{5000};
std::optional<std::string> display_unreachable(const char* display,
                                               std::chrono::milliseconds deadline = kDisplayDeadline);

// Asks the window manager to activate (raise and focus) the top-level window `window` as a
// request made by the user, through a pager-sourced _NET_ACTIVE_WINDOW message stamped with
// the server's current time. A window manager's focus-stealing prevention holds back requests
// that programs make for themselves; this one stands for the user's own action (a second start,
// a tray click, a notification click). A window that is not mapped yet cannot be activated: the
// caller asks again once it is.
enum class Activation { sent, not_viewable, failed };
Activation request_user_activation(std::uint32_t window);

}  // namespace palvorn::x11
