#pragma once
// Showing the page's notifications and carrying a click back to it. Each shown notification's
// link is kept by the server's id until the server reports the notification closed, so a click
// on an older one still delivers its own link. What is kept is bounded: past kMaxKeptLinks
// notifications or kMaxKeptLinkBytes of links, the oldest are forgotten (a click on one of them
// does nothing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "notify/desktop_notifications.hpp"

namespace palvorn {

class Notifications {
 public:
  using ShowMainWindow = std::function<void()>;
  using EmitDesktopEvent = std::function<void(const std::string& kind, nlohmann::json data)>;

  // The server's whole answer (capabilities, then the notification) must come within this.
  static constexpr std::chrono::milliseconds kServerDeadline{3000};
  static constexpr std::size_t kMaxKeptLinks = 100;
  static constexpr std::size_t kMaxKeptLinkBytes = 4 * 1024 * 1024;

  // `desktop_entry` is the application identifier (the desktop entry's name); `app_icon` the
  // icon the server shows beside the text. Activations of `server` come here until destroyed.
  Notifications(DesktopNotifications& server, std::string desktop_entry, std::string app_icon,
                ShowMainWindow show_main_window, EmitDesktopEvent emit_desktop_event,
                std::chrono::milliseconds server_deadline = kServerDeadline);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows title and body (shortened); `done` gets true once the server took it and gave it an
  // id, false when it refused, is missing or did not answer in time. Never waits: `done` runs
  // later on the event loop (or at once when the answer is already known).
  void show(const std::string& title, const std::string& body, const std::string& href,
            std::function<void(bool)> done);

  // A notification was activated: for the "default" action of one we showed, bring the window
  // back and tell the page its link. Anything else is ignored.
  void on_action_invoked(std::uint32_t id, const std::string& action_key);
  // The server closed a notification: its link is no longer needed.
  void on_closed(std::uint32_t id);

  // How many links are kept and their total size, for tests of the bound.
  std::pair<std::size_t, std::size_t> kept() const;

 private:
  void keep(std::uint32_t id, std::string href);
  void forget_locked(std::uint32_t id);

  DesktopNotifications& server_;
  const std::string desktop_entry_;
  const std::string app_icon_;
  const ShowMainWindow show_main_window_;
  const EmitDesktopEvent emit_desktop_event_;
  const std::chrono::milliseconds server_deadline_;
  // Replies that arrive after this object went find it expired.
  std::shared_ptr<Notifications*> self_;

  mutable std::mutex mu_;
  std::deque<std::pair<std::uint32_t, std::string>> hrefs_;  // oldest first
  std::size_t href_bytes_ = 0;
};

// The command body: `done` gets true when the notification was shown, false otherwise.
void show_notification(Notifications& notifications, const std::string& title, const std::string& body,
                       const std::string& href, std::function<void(bool)> done);

}  // namespace palvorn
