#pragma once
// Showing the page's notifications and carrying a click back to it. Each notification shown is
// remembered by the server's id until the server reports it closed, so a click on any of ours
// still up brings the window back; its link is kept too, so the click also delivers it. What is
// kept is bounded: past kMaxKeptLinks notifications or kMaxKeptLinkBytes of links the oldest links
// are dropped (a click then only shows the window), and past kMaxOpenIds notifications still up
// the oldest ids are forgotten (for servers that never report closings; a click does nothing).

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
  // Four bytes each: far more notifications than anyone leaves up, in 40 kB.
  static constexpr std::size_t kMaxOpenIds = 10000;

  // `desktop_entry` is the application identifier (the desktop entry's name); `app_icon` the
  // icon the server shows beside the text. Activations of `server` come here until destroyed;
  // the server is shared so that it outlives this object whatever order owners let go in.
  Notifications(std::shared_ptr<DesktopNotifications> server, std::string desktop_entry, std::string app_icon,
                ShowMainWindow show_main_window, EmitDesktopEvent emit_desktop_event,
                std::chrono::milliseconds server_deadline = kServerDeadline,
                std::size_t max_open_ids = kMaxOpenIds);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows title and body (shortened); `done` gets true once the server took it and gave it an
  // id, false when it refused, is missing or did not answer in time. Never waits: `done` runs
  // later on the event loop (or at once when the answer is already known).
  void show(const std::string& title, const std::string& body, const std::string& href,
            std::function<void(bool)> done);

  // A notification was activated: for the "default" action of one we showed that is still up,
  // bring the window back and tell the page its link if it is still kept. Anything else is ignored.
  void on_action_invoked(std::uint32_t id, const std::string& action_key);
  // The server closed a notification: neither its id nor its link is needed any more.
  void on_closed(std::uint32_t id);

  // How many links are kept and their total size, for tests of the bound.
  std::pair<std::size_t, std::size_t> kept() const;
  // How many of our notifications are known to be up, for tests of the bound.
  std::size_t open_count() const;

 private:
  void keep(std::uint32_t id, std::string href);
  void forget_locked(std::uint32_t id);

  const std::shared_ptr<DesktopNotifications> server_;
  const std::string desktop_entry_;
  const std::string app_icon_;
  const ShowMainWindow show_main_window_;
  const EmitDesktopEvent emit_desktop_event_;
  const std::chrono::milliseconds server_deadline_;
  const std::size_t max_open_ids_;
  // Replies that arrive after this object went find it expired.
  std::shared_ptr<Notifications*> self_;

  mutable std::mutex mu_;
  std::deque<std::pair<std::uint32_t, std::string>> hrefs_;  // oldest first
  std::size_t href_bytes_ = 0;
  std::deque<std::uint32_t> open_ids_;  // oldest first
};

// The command body: `done` gets true when the notification was shown, false otherwise.
void show_notification(Notifications& notifications, const std::string& title, const std::string& body,
                       const std::string& href, std::function<void(bool)> done);

}  // namespace palvorn
