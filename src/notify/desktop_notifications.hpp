#pragma once
// The port to the desktop's notification server: what showing a notification and hearing of
// its activation need. The freedesktop implementation is in platform/dbus.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

struct NotificationRequest {
  std::string app_name;
  std::string app_icon;  // an icon name or a file:// URI; may be empty
  std::string summary;
  std::string body;                  // already escaped when the server reads markup
  std::string desktop_entry;         // the desktop entry the notification belongs to
  std::string default_action_label;  // label of the "default" action (activation)
};

class DesktopNotifications {
 public:
  // Called with the server's id and the action key when the user activates a notification.
  using ActionHandler = std::function<void(std::uint32_t id, const std::string& action_key)>;

  virtual ~DesktopNotifications() = default;
  // The server's capability names; an error when no server answers.
  virtual Result<std::vector<std::string>> capabilities() = 0;
  // Shows the notification with a "default" action; answers the server's id for it.
  virtual Result<std::uint32_t> notify(const NotificationRequest& request) = 0;
  // Where activations go from now on; an empty handler stops them.
  virtual void set_action_handler(ActionHandler handler) = 0;
};

// For builds and sessions without a notification server: nothing is ever shown.
class UnavailableDesktopNotifications final : public DesktopNotifications {
 public:
  Result<std::vector<std::string>> capabilities() override { return make_error("no notification server"); }
  Result<std::uint32_t> notify(const NotificationRequest&) override {
    return make_error("no notification server");
  }
  void set_action_handler(ActionHandler) override {}
};

}  // namespace palvorn
