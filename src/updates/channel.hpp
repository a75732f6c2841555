#pragma once
// Where this build looks for updates and what it trusts. The shipped client takes the built-in
// configuration and the system's package installer (palvorn_update_channel_default); a test
// build of the client defines its own channel from build settings. Nothing at run time changes it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updates/install.hpp"

namespace palvorn {

struct UpdateChannel {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  // A CA bundle trusted instead of the system's; only a test build names one.
  std::optional<std::string> ca_file;
  std::shared_ptr<InstallerLauncher> launcher;
};

// Defined once per executable, by the library or source it links.
UpdateChannel update_channel();

// The name of the installer-kind marker the packaging step puts beside the executable.
inline constexpr const char* kInstallerKindMarker = "installer-kind";

// The package's installer kind from the marker beside `program`: "unknown" when there is none
// (a bare build) or it names no known kind.
std::string installed_bundle_kind(const std::filesystem::path& program);

}  // namespace palvorn
