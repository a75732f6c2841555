#pragma once
// The command lines a Windows installer start would use, built as plain text so that their
// quoting is tested everywhere; the Linux client never runs them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn {

enum class InstallMode { passive, quiet, basic_ui };

// "passive", "quiet" or "basicUi"; anything else is none.
std::optional<InstallMode> parse_install_mode(std::string_view text);

struct WindowsCommand {
  std::string program;
  std::vector<std::string> parameters;
  // The parameters joined by single spaces, as the shell call takes them.
  std::string parameter_text() const;
};

// One program argument inside LAUNCHAPPARGS="…" of the Windows Installer command line.
std::string quote_msi_launch_arg(std::string_view arg);
// One argument for the Windows command line (the C runtime's parsing rules).
std::string quote_windows_arg(std::string_view arg);

// A Windows Installer package, relaunching the program with `app_args` afterwards.
// `system_root`: the SYSTEMROOT environment variable, when set.
WindowsCommand msiexec_command(std::optional<std::string_view> system_root, std::string_view package_path,
                               InstallMode mode, const std::vector<std::string>& installer_args,
                               const std::vector<std::string>& app_args);

// An executable (NSIS) installer, relaunching the program with `app_args` afterwards.
WindowsCommand nsis_command(std::string_view installer_path, InstallMode mode,
                            const std::vector<std::string>& installer_args,
                            const std::vector<std::string>& app_args);

}  // namespace palvorn
