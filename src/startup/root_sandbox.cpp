/*
 * Yields the message for a root start with the sandbox on, or nothing when the start may go on.
 * The decision takes all its inputs as parameters; root_without_sandbox_here gathers them from the
 * process.
 */
#include "startup/root_sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace palvorn {

std::optional<std::string> root_without_sandbox(unsigned real_uid, const char* disable_sandbox,
                                                const char* chromium_flags, const std::vector<std::string>& args) {
  if (real_uid != 0 || disable_sandbox != nullptr) return std::nullopt;
  if (chromium_flags != nullptr) {
    std::istringstream flags(chromium_flags);
    std::string flag;
    // Flags are compared as whole whitespace-separated words.
    while (flags >> flag) {
      if (flag == "--no-sandbox") return std::nullopt;
    }
  }
  // The engine takes its own switches from the arguments only after this marker.
  const auto marker = std::find(args.begin(), args.end(), "--webEngineArgs");
  // The search starts at the marker, so a "--no-sandbox" before it does not count.
  if (marker != args.end() && std::find(marker, args.end(), "--no-sandbox") != args.end()) return std::nullopt;
  return std::string(kRootWithoutSandbox);
}

std::optional<std::string> root_without_sandbox_here(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is empty.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return root_without_sandbox(::getuid(), std::getenv("QTWEBENGINE_DISABLE_SANDBOX"),
                              std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), args);
}

}  // namespace palvorn
