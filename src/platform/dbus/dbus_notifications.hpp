#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus.
// Activations arrive as its ActionInvoked signal, taken only from the service's current owner,
// on the thread that made this object (which must run a Qt event loop).

#include <memory>

#include "notify/desktop_notifications.hpp"

namespace palvorn::dbus {

class DbusNotifications final : public DesktopNotifications {
 public:
  DbusNotifications();
  ~DbusNotifications() override;

  Result<std::vector<std::string>> capabilities() override;
  Result<std::uint32_t> notify(const NotificationRequest& request) override;
  void set_action_handler(ActionHandler handler) override;

 private:
  class Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace palvorn::dbus
