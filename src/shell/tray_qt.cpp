#include "shell/tray_qt.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tray/unread.hpp"

namespace palvorn::shell {

QImage to_qimage(const RgbaImage& image) {
  return QImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

namespace {

// The toolkit's one-time decision about the session's tray, taken off the event loop: building a
// tray icon makes it, and a watcher that owns its bus name and never answers holds whoever builds
// the first one for the bus's 25 s default.
class TrayDecision {
 public:
  static TrayDecision& get() {
    static auto* decision = new TrayDecision;  // never destroyed: its thread may outlive main()
    return *decision;
  }
  void start() {
    {
      std::lock_guard lock(mu_);
      if (started_) return;
      started_ = true;
    }
    std::thread([this] {
      { QSystemTrayIcon decide; }
      std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
      {
        std::lock_guard lock(mu_);
        decided_ = true;
        waiters.swap(waiters_);
      }
      cv_.notify_all();
      // Each runs on the event loop, unless its object is gone by then.
      QCoreApplication* loop = QCoreApplication::instance();
      for (auto& [context, fn] : waiters) {
        if (!loop) break;
        QMetaObject::invokeMethod(loop, [context = std::move(context), fn = std::move(fn)] {
          if (context) fn();
        }, Qt::QueuedConnection);
      }
    }).detach();
  }
  // Whether the decision is in, waiting at most `wait` for it.
  bool wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [this] { return decided_; });
  }
  // Runs `fn` on the event loop once decided (at once when it is); dropped when `context` goes.
  void when_decided(QObject* context, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!decided_) {
        waiters_.emplace_back(context, std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool decided_ = false;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters_;
};

// Long enough for the decision on a session whose bus answers; short enough not to be seen.
constexpr std::chrono::milliseconds kDecisionWait{150};

}  // namespace

QtTrayHost::QtTrayHost() { TrayDecision::get().start(); }

bool QtTrayHost::available() const {
  TrayDecision::get().start();
  if (!TrayDecision::get().wait_for(kDecisionWait)) return false;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QtTray::QtTray(AppHandle app, TrayActions actions) : app_(app), actions_(std::move(actions)) {
  TrayDecision::get().start();
  if (TrayDecision::get().wait_for(kDecisionWait)) {
    create_icon();
  } else {
    TrayDecision::get().when_decided(this, [this] { create_icon(); });
  }
}

QtTray::~QtTray() {
  if (!icon_) return;
  icon_->hide();
  icon_->setContextMenu(nullptr);
}

void QtTray::create_icon() {
  if (icon_) return;
  icon_ = std::make_unique<QSystemTrayIcon>();
  connect(icon_.get(), &QSystemTrayIcon::activated, this, &QtTray::on_activated);
  if (!image_.isNull()) icon_->setIcon(image_);
  icon_->setToolTip(tooltip_);
  icon_->setContextMenu(menu_.get());
  if (shown_) icon_->show();
}

void QtTray::show() {
  shown_ = true;
  if (icon_) icon_->show();
}

Result<void> QtTray::set_image(const RgbaImage& image) {
  const QImage img = to_qimage(image);
  if (img.isNull()) return make_error("tray image is empty");
  image_ = QIcon(QPixmap::fromImage(img));
  if (icon_) icon_->setIcon(image_);
  return {};
}

Result<void> QtTray::set_tooltip(const std::string& text) {
  tooltip_ = QString::fromStdString(text);
  if (icon_) icon_->setToolTip(tooltip_);
  return {};
}

Result<void> QtTray::set_menu(const TrayMenu& model) {
  auto menu = std::make_unique<QMenu>();
  for (const auto& item : model.items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(item.text));
    action->setEnabled(item.enabled);
    action->setData(QString::fromStdString(item.id));
    const std::string id = item.id;
    connect(action, &QAction::triggered, this, [this, id] {
      auto app = app_.lock();
      if (!app) return;
      // Nothing may escape into the toolkit's event handling.
      try {
        on_tray_menu_event(app, id, actions_);
      } catch (const std::exception& e) {
        if (id == "update") std::cerr << "update failed: " << e.what() << std::endl;
      } catch (...) {
        if (id == "update") std::cerr << "update failed" << std::endl;
      }
    });
  }
  if (icon_) icon_->setContextMenu(menu.get());
  // The old menu may be the one whose action is running right now: let it go once that ends.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  return {};
}

void QtTray::on_activated(QSystemTrayIcon::ActivationReason reason) {
  auto app = app_.lock();
  if (!app) return;
  TrayEvent event;
  switch (reason) {
    case QSystemTrayIcon::Trigger:  // a left click, reported once the button is released
      event = {TrayEvent::Kind::click, MouseButton::left, ButtonState::released};
      break;
    case QSystemTrayIcon::DoubleClick:
      event = {TrayEvent::Kind::double_click, MouseButton::left, ButtonState::released};
      break;
    case QSystemTrayIcon::MiddleClick:
      event = {TrayEvent::Kind::click, MouseButton::middle, ButtonState::released};
      break;
    case QSystemTrayIcon::Context:  // the menu opens by itself on a right click
      event = {TrayEvent::Kind::click, MouseButton::right, ButtonState::released};
      break;
    default:
      return;
  }
  on_tray_icon_event(app, event, actions_);
}

Result<std::shared_ptr<QtTray>> create_main_tray(const AppHandle& app, TrayActions actions) {
  auto image = tray_icon_image(false);
  if (!image) return make_error(image.error());
  auto tray = std::make_shared<QtTray>(app, std::move(actions));
  if (auto r = tray->set_image(image.value()); !r) return make_error(r.error());
  if (auto r = tray->set_tooltip("Palvorn"); !r) return make_error(r.error());
  if (auto r = tray->set_menu(build_tray_menu(app)); !r) return make_error(r.error());
  tray->show();
  return tray;
}

}  // namespace palvorn::shell
