#pragma once
// The notification and download commands: the app's ports for them come from its registry.

#include <string>

#include "commands/dispatch.hpp"
#include "downloads/downloads.hpp"

namespace palvorn {

// `show_notification` {title, body, href}: true when the desktop showed it.
Answer show_notification_command(AppHandle app, std::string title, std::string body, std::string href);

// `reveal_download`: the last download selected in the file manager.
Answer reveal_download_command(AppHandle app, std::shared_ptr<Downloads> downloads);

}  // namespace palvorn
