#pragma once
// Showing the page's notifications and carrying a click back to it. Each shown notification's
// link is kept by the server's id for the life of the process, so a click on an older one still
// delivers its own link.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "notify/desktop_notifications.hpp"

namespace palvorn {

class Notifications {
 public:
  using ShowMainWindow = std::function<void()>;
  using EmitDesktopEvent = std::function<void(const std::string& kind, nlohmann::json data)>;

  // `desktop_entry` is the application identifier (the desktop entry's name); `app_icon` the
  // icon the server shows beside the text. Activations of `server` come here until destroyed.
  Notifications(DesktopNotifications& server, std::string desktop_entry, std::string app_icon,
                ShowMainWindow show_main_window, EmitDesktopEvent emit_desktop_event);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows title and body (shortened); true when the server took it and gave it an id.
  bool show(const std::string& title, const std::string& body, const std::string& href);

  // A notification was activated: for the "default" action of one we showed, bring the window
  // back and tell the page its link. Anything else is ignored.
  void on_action_invoked(std::uint32_t id, const std::string& action_key);

 private:
  DesktopNotifications& server_;
  const std::string desktop_entry_;
  const std::string app_icon_;
  const ShowMainWindow show_main_window_;
  const EmitDesktopEvent emit_desktop_event_;

  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::string> hrefs_;
};

// The command body: answers true when the notification was shown, false otherwise.
bool show_notification(Notifications& notifications, const std::string& title, const std::string& body,
                       const std::string& href);

}  // namespace palvorn
