#pragma once
// The notification and download commands: the app's ports for them come from its registry.

#include <string>

#include "commands/dispatch.hpp"
#include "downloads/downloads.hpp"

namespace palvorn {

// `show_notification` {title, body, href}: true when the desktop showed it. Answers once the
// notification server did (or its deadline passed).
void show_notification_command(Reply reply, AppHandle app, std::string title, std::string body,
                               std::string href);

// `reveal_download`: the last download selected in the file manager; answers once the file
// manager did (or its deadline passed).
void reveal_download_command(Reply reply, AppHandle app, std::shared_ptr<Downloads> downloads);

}  // namespace palvorn
