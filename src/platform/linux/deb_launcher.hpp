#pragma once
// The Linux installer start: a Debian package goes to the system's package manager through
// pkexec, detached from the client, which is started again with its arguments afterwards.

#include <filesystem>
#include <string>
#include <vector>

#include "updates/install.hpp"

namespace palvorn {

// The shell command line the detached helper runs for `start` (tested without running it).
// `program`: the executable to start again afterwards.
std::vector<std::string> deb_install_command(const InstallerStart& start,
                                             const std::filesystem::path& program, bool have_apt);

class DebInstallerLauncher final : public InstallerLauncher {
 public:
  Result<void> start(const InstallerStart& start) override;
};

}  // namespace palvorn
