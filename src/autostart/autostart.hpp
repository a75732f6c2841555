#pragma once
// Start at login. The rules work over two levels of registration, the machine's and the user's:
// enabling prefers the machine level and falls back to the user level when access is denied,
// and each level may carry an approval value by which the session's start-up manager can
// veto the entry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

// The launch argument of a start with the session.
inline constexpr std::string_view kAutostartArg = "--autostart";

enum class AutostartLevel { machine, user };

// A store failure; the rules tell "access denied" and "not found" from everything else.
struct AutostartFault {
  enum class Kind { access_denied, not_found, other };
  Kind kind = Kind::other;
  std::string text;
};

template <class T>
using AutostartRead = std::variant<T, AutostartFault>;

// Where the registration lives. Writing a Run value creates the level's container when absent;
// deleting one that is not there is success.
class AutostartStore {
 public:
  virtual ~AutostartStore() = default;

  // The Run value: the command that starts the program at login. not_found when absent.
  virtual AutostartRead<std::string> read_run(AutostartLevel level) = 0;
  virtual std::optional<AutostartFault> write_run(AutostartLevel level, const std::filesystem::path& program,
                                                  std::string_view argument) = 0;
  virtual std::optional<AutostartFault> delete_run(AutostartLevel level) = 0;

  // The approval value. Reading: not_found when it or its container is absent. Writing:
  // not_found when the container is absent (nothing is created then).
  virtual AutostartRead<std::vector<std::uint8_t>> read_approval(AutostartLevel level) = 0;
  virtual std::optional<AutostartFault> write_approval(AutostartLevel level,
                                                       std::span<const std::uint8_t> bytes) = 0;
};

// The approval value written on enable: 02 followed by eleven 00 bytes.
std::array<std::uint8_t, 12> startup_approved_enabled_value();

// Missing data or data shorter than 8 bytes allows; otherwise the last 8 bytes must be zero.
bool startup_approval_allows(std::span<const std::uint8_t> bytes);

// The Run value as the Windows Run key holds it: the path unchanged and unquoted, a space, the argument.
std::string windows_run_value(const std::filesystem::path& program, std::string_view argument);

// The start-at-login component: its store and the running program. Registered in the shell's
// state registry at start-up; set_autostart and desktop_state reach it there.
class Autostart {
 public:
  Autostart(std::shared_ptr<AutostartStore> store, std::filesystem::path program)
      : store_(std::move(store)), program_(std::move(program)) {}

  Result<void> enable();
  Result<void> disable();
  Result<bool> is_enabled();

 private:
  std::shared_ptr<AutostartStore> store_;
  std::filesystem::path program_;
};

}  // namespace palvorn
