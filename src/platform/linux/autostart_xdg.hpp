#pragma once
// Start at login on a freedesktop session: one autostart entry per level, the machine's in
// /etc/xdg/autostart and the user's in $XDG_CONFIG_HOME/autostart, named "<product>.desktop".
// The entry's Exec is the Run value; its "X-<product>-StartupApproved" key (24 hex digits) is
// the approval value. An entry whose Run value was deleted while its approval value still
// vetoes the start is kept as a Hidden stub, which the session treats as no entry.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/autostart.hpp"
#include "util/result.hpp"

namespace palvorn {

class XdgAutostartStore : public AutostartStore {
 public:
  // `user_folder` absent: no user level is known (nothing is read there, writing fails).
  XdgAutostartStore(std::filesystem::path machine_folder, std::optional<std::filesystem::path> user_folder,
                    std::string product_name);

  AutostartRead<std::string> read_run(AutostartLevel level) override;
  std::optional<AutostartFault> write_run(AutostartLevel level, const std::filesystem::path& program,
                                          std::string_view argument) override;
  std::optional<AutostartFault> delete_run(AutostartLevel level) override;
  AutostartRead<std::vector<std::uint8_t>> read_approval(AutostartLevel level) override;
  std::optional<AutostartFault> write_approval(AutostartLevel level,
                                               std::span<const std::uint8_t> bytes) override;

  // The entry file of a level; absent for the user level when no folder is known.
  std::optional<std::filesystem::path> entry_path(AutostartLevel level) const;

 private:
  std::string approval_key() const { return "X-" + product_name_ + "-StartupApproved"; }

  std::filesystem::path machine_folder_;
  std::optional<std::filesystem::path> user_folder_;
  std::string product_name_;
};

// The session's two autostart folders: /etc/xdg/autostart and $XDG_CONFIG_HOME/autostart
// (an absolute $XDG_CONFIG_HOME, else ~/.config).
std::shared_ptr<XdgAutostartStore> session_autostart_store(std::string_view product_name);

// The component the shell registers at start-up: the session's store and the running program.
// Null when the running program's path cannot be found.
std::shared_ptr<Autostart> session_autostart(std::string_view product_name);

// The running program's full path, from /proc/self/exe.
Result<std::filesystem::path> current_executable_path();

// The Exec value for `program argument` as the desktop entry file holds it: the program quoted
// when it has a character the Exec syntax reserves, '%' doubled, then the file's own escapes.
std::string desktop_exec_value(const std::filesystem::path& program, std::string_view argument);

}  // namespace palvorn
