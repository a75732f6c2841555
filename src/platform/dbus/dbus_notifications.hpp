#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus.
// Calls are asynchronous with the caller's deadline; their answers, activations (the
// ActionInvoked signal) and closings (NotificationClosed) arrive on the thread that made this
// object, which must run a Qt event loop. Signals are taken only from the service's current owner.

#include <memory>

#include "notify/desktop_notifications.hpp"

namespace palvorn::dbus {

class DbusNotifications final : public DesktopNotifications {
 public:
  DbusNotifications();
  ~DbusNotifications() override;

  void capabilities(std::chrono::milliseconds deadline, Done<std::vector<std::string>> done) override;
  void notify(const NotificationRequest& request, std::chrono::milliseconds deadline,
              Done<std::uint32_t> done) override;
  void set_action_handler(ActionHandler handler) override;
  void set_closed_handler(ClosedHandler handler) override;

 private:
  class Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace palvorn::dbus
