/*
 * Starts the two desktop requests that answer late: each looks up its port in the app's state
 * registry, hands it to the notification or download code, and replies from the completion
 * callback.
 */
#include "commands/desktop_commands.hpp"

#include "downloads/file_manager.hpp"
#include "downloads/reveal.hpp"
#include "notify/notifications.hpp"

namespace palvorn {

void show_notification_command(Reply reply, AppHandle app, std::string title, std::string body,
                               std::string href) {
  auto notifications = app->states().lookup<Notifications>();
  if (!notifications) return reply(answer_bool(false));
  show_notification(*notifications, title, body, href,
                    [reply, notifications](bool shown) { reply(answer_bool(shown)); });
}

void reveal_download_command(Reply reply, AppHandle app, std::shared_ptr<Downloads> downloads) {
  std::shared_ptr<FileManager> file_manager = app->states().lookup<FileManager>();
  if (!file_manager) file_manager = std::make_shared<UnavailableFileManager>();
  // The callback holds the file manager, perhaps just made here and owned nowhere else, so it
  // lives as long as the callback does.
  reveal_download(*downloads, *file_manager, [reply, file_manager](Result<void> revealed) {
    if (!revealed) return reply(Error{revealed.error()});
    reply(answer_null());
  });
}

}  // namespace palvorn
