#pragma once
// The web view's sandbox does not start for root: the engine then ends the process with a line
// of its own that tells a user nothing about this program. The client says it first.

#include <optional>
#include <string>
#include <vector>

namespace palvorn {

// What the user reads when root starts the client with the sandbox on.
inline constexpr const char* kRootWithoutSandbox =
    "error while starting Palvorn: it was started as root, where the web view's sandbox cannot run; "
    "start Palvorn as your own user, not as root or with sudo";

// The problem, or nothing when `real_uid` is not root or the sandbox is off as the engine sees it:
// QTWEBENGINE_DISABLE_SANDBOX set (any value), or --no-sandbox among QTWEBENGINE_CHROMIUM_FLAGS or
// among the arguments after --webEngineArgs. A null environment value is an unset variable.
std::optional<std::string> root_without_sandbox(unsigned real_uid, const char* disable_sandbox,
                                                const char* chromium_flags, const std::vector<std::string>& args);

// The same for this process: its real user id, environment and arguments.
std::optional<std::string> root_without_sandbox_here(int argc, char** argv);

}  // namespace palvorn
