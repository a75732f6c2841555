#pragma once
// The downloaded, verified release waiting for its install.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updates/installer_file.hpp"
#include "updates/updater.hpp"

namespace palvorn {

struct PendingUpdate {
  UpdateRelease release;
  // Install settings the updater copied in when the release was found.
  std::string install_mode;
  std::vector<std::string> installer_args;
  bool relaunch = true;
  std::vector<std::string> app_args;  // the program's own arguments, after its path
  std::function<void()> cleanup;      // the shell's clean-up before exit
  std::shared_ptr<InstallerFile> installer;  // the whole installer, on disk
};

}  // namespace palvorn
