#pragma once
// The port to the desktop's notification server: what showing a notification and hearing of
// its activation need. The freedesktop implementation is in platform/dbus.

#include <chrono>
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

// Calls never wait for the server: each answers through its callback once, on the thread that
// made it (the event loop), with the server's reply or an error when none came before the
// deadline. A server that owns its name and never answers must not hold the caller.
class DesktopNotifications {
 public:
  // Called with the server's id and the action key when the user activates a notification.
  using ActionHandler = std::function<void(std::uint32_t id, const std::string& action_key)>;
  // Called with the server's id when a notification is gone (expired, dismissed, closed).
  using ClosedHandler = std::function<void(std::uint32_t id)>;
  template <class T>
  using Done = std::function<void(Result<T>)>;

  virtual ~DesktopNotifications() = default;
  // The server's capability names; an error when no server answers.
  virtual void capabilities(std::chrono::milliseconds deadline, Done<std::vector<std::string>> done) = 0;
  // Shows the notification with a "default" action; answers the server's id for it.
  virtual void notify(const NotificationRequest& request, std::chrono::milliseconds deadline,
                      Done<std::uint32_t> done) = 0;
  // Where activations and closings go from now on; an empty handler stops them.
  virtual void set_action_handler(ActionHandler handler) = 0;
  virtual void set_closed_handler(ClosedHandler handler) = 0;
};

// For builds and sessions without a notification server: nothing is ever shown.
class UnavailableDesktopNotifications final : public DesktopNotifications {
 public:
  void capabilities(std::chrono::milliseconds, Done<std::vector<std::string>> done) override {
    done(make_error("no notification server"));
  }
  void notify(const NotificationRequest&, std::chrono::milliseconds, Done<std::uint32_t> done) override {
    done(make_error("no notification server"));
  }
  void set_action_handler(ActionHandler) override {}
  void set_closed_handler(ClosedHandler) override {}
};

}  // namespace palvorn
