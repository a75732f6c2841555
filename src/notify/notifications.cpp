#include "notify/notifications.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "notify/text.hpp"

namespace palvorn {

namespace {
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kBodyChars = 300;
constexpr char kAppName[] = "Palvorn";
// Shown by servers that list actions; the same words as the tray item that brings the window back.
constexpr char kDefaultActionLabel[] = "Open Palvorn";
}  // namespace

Notifications::Notifications(DesktopNotifications& server, std::string desktop_entry, std::string app_icon,
                             ShowMainWindow show_main_window, EmitDesktopEvent emit_desktop_event)
    : server_(server),
      desktop_entry_(std::move(desktop_entry)),
      app_icon_(std::move(app_icon)),
      show_main_window_(std::move(show_main_window)),
      emit_desktop_event_(std::move(emit_desktop_event)) {
  server_.set_action_handler(
      [this](std::uint32_t id, const std::string& action_key) { on_action_invoked(id, action_key); });
}

Notifications::~Notifications() { server_.set_action_handler({}); }

bool Notifications::show(const std::string& title, const std::string& body, const std::string& href) {
  NotificationRequest request;
  request.app_name = kAppName;
  request.app_icon = app_icon_;
  request.summary = truncate_chars(title, kTitleChars);
  request.body = truncate_chars(body, kBodyChars);
  request.desktop_entry = desktop_entry_;
  request.default_action_label = kDefaultActionLabel;

  // No server on the bus answers here already.
  auto capabilities = server_.capabilities();
  if (!capabilities) return false;
  const auto& caps = capabilities.value();
  if (std::find(caps.begin(), caps.end(), "body-markup") != caps.end()) {
    request.body = escape_markup(request.body);
  }

  auto id = server_.notify(request);
  if (!id) return false;
  {
    std::lock_guard lock(mu_);
    hrefs_[id.value()] = href;
  }
  // Gives the server a moment to put the notification up before the page goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

void Notifications::on_action_invoked(std::uint32_t id, const std::string& action_key) {
  if (action_key != "default") return;
  std::string href;
  {
    std::lock_guard lock(mu_);
    auto it = hrefs_.find(id);
    if (it == hrefs_.end()) return;
    href = it->second;
  }
  if (show_main_window_) show_main_window_();
  if (emit_desktop_event_) emit_desktop_event_("notification-click", nlohmann::json{{"href", href}});
}

bool show_notification(Notifications& notifications, const std::string& title, const std::string& body,
                       const std::string& href) {
  return notifications.show(title, body, href);
}

}  // namespace palvorn
