#pragma once
// The Linux installer start: a Debian package goes to the system's package manager through
// pkexec, detached from the client, which is started again with its arguments afterwards.
//
// The package is never handed over by name: the helper gets the verified file's descriptor (as
// its descriptor 3, and pkexec's standard input), and the privileged side first copies those
// bytes into a fresh folder only root can enter, then installs that copy. The package manager
// takes a path ending in ".deb" and resolves links to the name a file has on disk, so a path to
// the descriptor (/proc/…/fd/N) would reach whatever has that name by then, or nothing.

#include <filesystem>
#include <string>
#include <vector>

#include "updates/install.hpp"

namespace palvorn {

// The command line the detached helper runs (tested without running it). `program`: the
// executable to start again afterwards; `tool`: the package manager, apt-get when `apt` is true,
// else dpkg. The helper reads the package from its descriptor 3.
std::vector<std::string> deb_install_command(const InstallerStart& start,
                                             const std::filesystem::path& program,
                                             const std::filesystem::path& tool, bool apt);

class DebInstallerLauncher final : public InstallerLauncher {
 public:
  // The package managers; apt-get (which also brings new dependencies) when it can run.
  explicit DebInstallerLauncher(std::filesystem::path apt_get = "/usr/bin/apt-get",
                                std::filesystem::path dpkg = "/usr/bin/dpkg")
      : apt_get_(std::move(apt_get)), dpkg_(std::move(dpkg)) {}
  Result<void> start(const InstallerStart& start) override;

 private:
  std::filesystem::path apt_get_, dpkg_;
};

}  // namespace palvorn
