#include "notify/notifications.hpp"

#include <algorithm>
#include <optional>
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

Notifications::Notifications(std::shared_ptr<DesktopNotifications> server, std::string desktop_entry,
                             std::string app_icon, ShowMainWindow show_main_window,
                             EmitDesktopEvent emit_desktop_event, std::chrono::milliseconds server_deadline,
                             std::size_t max_open_ids)
    : server_(std::move(server)),
      desktop_entry_(std::move(desktop_entry)),
      app_icon_(std::move(app_icon)),
      show_main_window_(std::move(show_main_window)),
      emit_desktop_event_(std::move(emit_desktop_event)),
      server_deadline_(server_deadline),
      max_open_ids_(std::max<std::size_t>(max_open_ids, 1)),
      self_(std::make_shared<Notifications*>(this)) {
  server_->set_action_handler(
      [this](std::uint32_t id, const std::string& action_key) { on_action_invoked(id, action_key); });
  server_->set_closed_handler([this](std::uint32_t id) { on_closed(id); });
}

Notifications::~Notifications() {
  server_->set_action_handler({});
  server_->set_closed_handler({});
}

void Notifications::show(const std::string& title, const std::string& body, const std::string& href,
                         std::function<void(bool)> done) {
  NotificationRequest request;
  request.app_name = kAppName;
  request.app_icon = app_icon_;
  request.summary = truncate_chars(title, kTitleChars);
  request.body = truncate_chars(body, kBodyChars);
  request.desktop_entry = desktop_entry_;
  request.default_action_label = kDefaultActionLabel;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + server_deadline_;
  std::weak_ptr<Notifications*> weak = self_;
  // No server on the bus answers here already.
  server_->capabilities(
      server_deadline_, [weak, deadline, request = std::move(request), href,
                         done = std::move(done)](Result<std::vector<std::string>> caps) mutable {
        auto self = weak.lock();
        if (!self || !caps) return done(false);
        if (std::find(caps.value().begin(), caps.value().end(), "body-markup") != caps.value().end()) {
          request.body = escape_markup(request.body);
        }
        // What is left of the one deadline; a server that used it all up gets no more.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return done(false);
        (*self)->server_->notify(
            request, left, [weak, href = std::move(href), done = std::move(done)](Result<std::uint32_t> id) {
              auto self = weak.lock();
              if (!self || !id) return done(false);
              (*self)->keep(id.value(), href);
              // Gives the server a moment to put the notification up before the page goes on.
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              done(true);
            });
      });
}

void Notifications::forget_locked(std::uint32_t id) {
  if (auto open = std::find(open_ids_.begin(), open_ids_.end(), id); open != open_ids_.end())
    open_ids_.erase(open);
  auto it = std::find_if(hrefs_.begin(), hrefs_.end(), [id](const auto& kept) { return kept.first == id; });
  if (it == hrefs_.end()) return;
  href_bytes_ -= it->second.size();
  hrefs_.erase(it);
}

void Notifications::keep(std::uint32_t id, std::string href) {
  std::lock_guard lock(mu_);
  // A server may hand out an id again once its notification is gone.
  forget_locked(id);
  open_ids_.push_back(id);
  if (open_ids_.size() > max_open_ids_) {
    const std::uint32_t oldest = open_ids_.front();
    forget_locked(oldest);
  }
  href_bytes_ += href.size();
  hrefs_.emplace_back(id, std::move(href));
  // The newest link stays whatever its size: the page may click it right away.
  while (hrefs_.size() > 1 && (hrefs_.size() > kMaxKeptLinks || href_bytes_ > kMaxKeptLinkBytes)) {
    href_bytes_ -= hrefs_.front().second.size();
    hrefs_.pop_front();
  }
}

void Notifications::on_closed(std::uint32_t id) {
  std::lock_guard lock(mu_);
  forget_locked(id);
}

std::pair<std::size_t, std::size_t> Notifications::kept() const {
  std::lock_guard lock(mu_);
  return {hrefs_.size(), href_bytes_};
}

std::size_t Notifications::open_count() const {
  std::lock_guard lock(mu_);
  return open_ids_.size();
}

void Notifications::on_action_invoked(std::uint32_t id, const std::string& action_key) {
  if (action_key != "default") return;
  std::optional<std::string> href;
  {
    std::lock_guard lock(mu_);
    if (std::find(open_ids_.begin(), open_ids_.end(), id) == open_ids_.end()) return;
    auto it = std::find_if(hrefs_.begin(), hrefs_.end(), [id](const auto& kept) { return kept.first == id; });
    if (it != hrefs_.end()) href = it->second;
  }
  if (show_main_window_) show_main_window_();
  // A link dropped for the bound cannot be told; the page gets no event rather than a wrong one.
  if (href && emit_desktop_event_) emit_desktop_event_("notification-click", nlohmann::json{{"href", *href}});
}

void show_notification(Notifications& notifications, const std::string& title, const std::string& body,
                       const std::string& href, std::function<void(bool)> done) {
  notifications.show(title, body, href, std::move(done));
}

}  // namespace palvorn
