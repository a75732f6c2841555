#include "shell/tray_qt.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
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

// The longest a hidden start waits for the tray decision before it counts the tray absent and
// shows the window minimized. The decision waits for two answers in a row from the session's
// status-notifier watcher; at login the panel that runs it is often still starting and answers
// each a second or so late. Nothing waits meanwhile (the window stays hidden, the event loop runs), so
// the bound only decides how soon a desktop whose watcher hangs gets its minimized window: well
// before anyone looks for it, and far sooner than the bus's 25 s.
constexpr std::chrono::milliseconds kHiddenStartBound{5000};

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Asks whether the session's status-notifier watcher has a host that shows icons: the question
// the toolkit asks for its decision, asked by the deciding thread too, because the toolkit keeps
// its answer to itself and asking again from the event loop would wait for the watcher there.
// It waits as long as the toolkit's question does, so that a watcher slower than the start's bound
// still gets the same answer from both: the record then tells which tray the toolkit uses.
QDBusPendingCall ask_status_notifier_host() {
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  return QDBusConnection::sessionBus().asyncCall(get);
}

bool host_registered(QDBusPendingCall& question) {
  question.waitForFinished();
  const QDBusMessage reply = question.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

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
      // Asked before the toolkit's own question, and answered meanwhile: a host that comes up
      // between the two is then one the toolkit uses, and the check on the event loop finds it.
      QDBusPendingCall question = ask_status_notifier_host();
      { QSystemTrayIcon decide; }
      const bool status_notifier = host_registered(question);
      std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
      {
        std::lock_guard lock(mu_);
        decided_ = true;
        status_notifier_ = status_notifier;
        waiters.swap(waiters_);
      }
      cv_.notify_all();
      // Each runs on the event loop, unless its object is gone by then.
      QCoreApplication* loop = QCoreApplication::instance();
      for (auto& [context, fn] : waiters) {
        if (!loop) break;
        QMetaObject::invokeMethod(
            loop,
            [context = std::move(context), fn = std::move(fn)] {
              if (context) fn();
            },
            Qt::QueuedConnection);
      }
    }).detach();
  }
  // Whether the decision is in, waiting at most `wait` for it.
  bool wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [this] { return decided_; });
  }
  // Whether a status-notifier host showed icons when the decision was taken; false until then.
  bool status_notifier() {
    std::lock_guard lock(mu_);
    return status_notifier_;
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
  bool status_notifier_ = false;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters_;
};

// Long enough for the decision on a session whose bus answers; short enough not to be seen.
constexpr std::chrono::milliseconds kDecisionWait{150};

}  // namespace

StatusNotifierWatch::StatusNotifierWatch() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto* names = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(names, &QDBusServiceWatcher::serviceRegistered, this, [this] { owner_changed(true); });
  connect(names, &QDBusServiceWatcher::serviceUnregistered, this, [this] { owner_changed(false); });
  // From any sender: matching the watcher's name would ask the bus for its owner first.
  bus.connect(QString(), kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
              SLOT(on_host_registered()));
  bus.connect(QString(), kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostUnregistered"),
              this, SLOT(on_host_unregistered()));
  // Answered by the bus itself, once, before the event loop runs.
  if (QDBusConnectionInterface* daemon = bus.interface();
      daemon && daemon->isServiceRegistered(kWatcherService))
    owner_changed(true);
}

void StatusNotifierWatch::owner_changed(bool owned) {
  owned_ = owned;
  host_known_ = false;
  host_ = false;
  ++question_;
  if (owned) ask_host();
}

void StatusNotifierWatch::ask_host() {
  const quint64 question = ++question_;
  auto* reply = new QDBusPendingCallWatcher(ask_status_notifier_host(), this);
  connect(reply, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (question != question_) return;
    const QDBusMessage answer = call->reply();
    host_known_ = true;
    host_ = answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
            answer.arguments().first().value<QDBusVariant>().variant().toBool();
  });
}

void StatusNotifierWatch::on_host_registered() {
  if (!owned_) return;
  ++question_;
  host_known_ = true;
  host_ = true;
}

// Another host may still be there: the watcher tells.
void StatusNotifierWatch::on_host_unregistered() {
  if (owned_) ask_host();
}

QtTrayHost::QtTrayHost() : watch_(std::make_unique<StatusNotifierWatch>()) { TrayDecision::get().start(); }

bool QtTrayHost::available() const {
  TrayDecision& decision = TrayDecision::get();
  decision.start();
  if (!decision.wait_for(kDecisionWait)) return false;
  // The toolkit's own check would build a new connection and ask the watcher again, waiting
  // for each answer, every time a close asks; the bus's reports say the same without waiting.
  if (decision.status_notifier()) return watch_->host_registered(true);
  // An XEmbed tray: the toolkit looks for it on the display, which answers at once.
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayHost::when_known(std::function<void(bool)> answer) {
  TrayDecision& decision = TrayDecision::get();
  decision.start();
  // One answer: the decision's, or "absent" when the bound passes first.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto give = [pending](bool present) {
    if (!*pending) return;
    auto fn = std::exchange(*pending, nullptr);
    fn(present);
  };
  QCoreApplication* loop = QCoreApplication::instance();
  QTimer::singleShot(kHiddenStartBound, loop, [give] { give(false); });
  decision.when_decided(loop, [give, &decision] {
    // A status-notifier host needs no further question; otherwise the toolkit looks for a tray
    // on the display, which the event loop answers at once.
    give(decision.status_notifier() || QSystemTrayIcon::isSystemTrayAvailable());
  });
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
