#pragma once
// Installing a pending update: recognise the installer, run the shell's clean-up and hand the
// verified file to the system's installer through a port.

#include <cstdint>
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
  // The installer, read-only and close-on-exec, open only while `start` runs: the launcher hands
  // this descriptor on, so the bytes installed are the ones verified, whatever the disk holds now.
  int fd = -1;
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

// Recognises the pending installer (extracting it from a zip first, beside the download), runs the
// clean-up, then starts it through a descriptor of the verified file. The pending file is left as
// it was, and whatever was extracted is removed again.
Result<void> install_update(const PendingUpdate& update, InstallerLauncher& launcher);

}  // namespace palvorn
