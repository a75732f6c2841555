// The shipped client's update channel: the built-in updater settings and the system's package
// installer.
#include "config/config.hpp"
#include "platform/linux/deb_launcher.hpp"
#include "updates/channel.hpp"

namespace palvorn {

UpdateChannel update_channel() {
  UpdateChannel channel;
  for (auto endpoint : config::kUpdateEndpoints) channel.endpoints.emplace_back(endpoint);
  channel.pubkey = std::string(config::kUpdatePubkey);
  channel.launcher = std::make_shared<DebInstallerLauncher>();
  return channel;
}

}  // namespace palvorn
