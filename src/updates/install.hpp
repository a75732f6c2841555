#pragma once
// Installing a pending update: recognise the installer, give it a private temporary file,
// run the shell's clean-up and hand the file to the system's installer through a port.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "updates/pending.hpp"
#include "util/result.hpp"

namespace palvorn {

enum class InstallerKind { zip, exe, msi, deb, invalid };

// By the leading bytes: "PK" 3 4 / 5 6 / 7 8 or "PK00PK" 3 4 (zip), "MZ", the compound-file
// signature of a Windows Installer package, or a Debian archive ("!<arch>\ndebian-binary").
InstallerKind recognise_installer(std::span<const std::uint8_t> bytes);

// What the system's installer is asked to do.
struct InstallerStart {
  InstallerKind kind;  // exe, msi or deb
  std::filesystem::path file;
  std::filesystem::path folder;  // the private folder holding `file`
  std::string install_mode;
  std::vector<std::string> installer_args;
  bool relaunch = true;
  std::vector<std::string> app_args;
};

// Starts the system's installer detached; success means it is running and the program should end.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual Result<void> start(const InstallerStart& start) = 0;
};

// Gives the downloaded installer a name of its own in a fresh private folder (extracting it from
// a zip first), runs the clean-up, then starts it. The pending file is left as it was, and the
// new folder is removed again on any failure.
Result<void> install_update(const PendingUpdate& update, InstallerLauncher& launcher);

}  // namespace palvorn
