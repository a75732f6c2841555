/*
 * Turns an install mode, an installer path and two argument lists into a program name and a list
 * of parameters. The installer arguments are passed on as given, while the program's own arguments
 * are quoted, by a different function for each installer kind. parameter_text then only joins with
 * spaces, so a parameter must already carry its quotes when it is added.
 */
#include "updates/windows_command.hpp"

namespace palvorn {

std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "passive") return InstallMode::passive;
  if (text == "quiet") return InstallMode::quiet;
  if (text == "basicUi") return InstallMode::basic_ui;
  return std::nullopt;
}

std::string WindowsCommand::parameter_text() const {
  std::string out;
  for (const auto& p : parameters) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Works for text that stands inside an outer pair of quotes, where a doubled quote means one
// literal quote. So a b becomes ""a b"", -name=a b becomes -name=""a b"", and an empty argument
// becomes four quotes, which leave an empty quoted pair.
std::string quote_msi_launch_arg(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string out;
  std::string_view rest = arg;
  // "-name=value" keeps "-name=" outside the quotes so the program still sees an option.
  if (arg.front() == '-') {
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      out.append(arg.substr(0, eq + 1));
      rest = arg.substr(eq + 1);
    }
  }
  out += "\"\"";
  for (char c : rest) {
    if (c == '"') {
      out += "\"\"\"\"";
    } else {
      out += c;
    }
  }
  out += "\"\"";
  return out;
}

std::string quote_windows_arg(std::string_view arg) {
  // An empty argument needs the quotes, or it would vanish from the line.
  const bool enclose = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (enclose) {
    out.append(backslashes * 2, '\\');  // they would otherwise escape the closing quote
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

WindowsCommand msiexec_command(std::optional<std::string_view> system_root, std::string_view package_path,
                               InstallMode mode, const std::vector<std::string>& installer_args,
                               const std::vector<std::string>& app_args) {
  WindowsCommand cmd;
  cmd.program = system_root ? std::string(*system_root) + "\\System32\\msiexec.exe" : "msiexec.exe";
  cmd.parameters.push_back("/i");
  cmd.parameters.push_back("\"" + std::string(package_path) + "\"");
  switch (mode) {
    case InstallMode::passive:
      cmd.parameters.push_back("/passive");
      break;
    case InstallMode::quiet:
      cmd.parameters.push_back("/quiet");
      break;
    case InstallMode::basic_ui:
      cmd.parameters.push_back("/qb+");
      break;
  }
  cmd.parameters.push_back("/promptrestart");
  cmd.parameters.insert(cmd.parameters.end(), installer_args.begin(), installer_args.end());
  cmd.parameters.push_back("AUTOLAUNCHAPP=True");
  std::string launch_args;
  for (const auto& a : app_args) {
    if (!launch_args.empty()) launch_args += ' ';
    launch_args += quote_msi_launch_arg(a);
  }
  // These are the outer quotes that quote_msi_launch_arg counts on; --x and a b give
  // LAUNCHAPPARGS="--x ""a b""".
  cmd.parameters.push_back("LAUNCHAPPARGS=\"" + launch_args + "\"");
  return cmd;
}

WindowsCommand nsis_command(std::string_view installer_path, InstallMode mode,
                            const std::vector<std::string>& installer_args,
                            const std::vector<std::string>& app_args) {
  WindowsCommand cmd;
  cmd.program = std::string(installer_path);
  switch (mode) {
    case InstallMode::passive:
      cmd.parameters.push_back("/P");
      break;
    case InstallMode::quiet:
      cmd.parameters.push_back("/S");
      break;
    case InstallMode::basic_ui:
      break;
  }
  cmd.parameters.push_back("/UPDATE");
  // Basic UI gets neither a mode switch nor /R.
  if (mode != InstallMode::basic_ui) cmd.parameters.push_back("/R");
  cmd.parameters.push_back("/ARGS");
  for (const auto& a : app_args) cmd.parameters.push_back(quote_windows_arg(a));
  cmd.parameters.insert(cmd.parameters.end(), installer_args.begin(), installer_args.end());
  return cmd;
}

}  // namespace palvorn
