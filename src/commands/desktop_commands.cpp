#include "commands/desktop_commands.hpp"

#include "downloads/file_manager.hpp"
#include "downloads/reveal.hpp"
#include "notify/notifications.hpp"

namespace palvorn {

Answer show_notification_command(AppHandle app, std::string title, std::string body, std::string href) {
  auto notifications = app->states().lookup<Notifications>();
  return answer_bool(notifications && show_notification(*notifications, title, body, href));
}

Answer reveal_download_command(AppHandle app, std::shared_ptr<Downloads> downloads) {
  std::shared_ptr<FileManager> file_manager = app->states().lookup<FileManager>();
  if (!file_manager) file_manager = std::make_shared<UnavailableFileManager>();
  if (auto revealed = reveal_download(*downloads, *file_manager); !revealed) return Error{revealed.error()};
  return answer_null();
}

}  // namespace palvorn
