#include "platform/dbus/async_call.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace palvorn::dbus {

std::string no_answer_text(const QString& service, std::chrono::milliseconds deadline) {
  const auto tenths = (deadline.count() + 50) / 100;
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10 != 0) seconds += "." + std::to_string(tenths % 10);
  return "no answer from " + service.toStdString() + " in " + seconds + " s";
}

void call_async(const QDBusMessage& message, std::chrono::milliseconds deadline, QObject* context,
                std::function<void(Result<QDBusMessage>)> done) {
  // Whichever comes first answers: the reply (or the bus's error) or our own deadline. The bus
  // library's timer is coarse and may fire a little early, so it gets a second more and ours,
  // a precise one, decides.
  struct Pending {
    std::function<void(Result<QDBusMessage>)> done;
    QDBusPendingCallWatcher* watcher = nullptr;
    QTimer* timer = nullptr;
    void finish(Result<QDBusMessage> outcome) {
      if (!done) return;
      auto d = std::move(done);
      done = nullptr;
      if (watcher) watcher->deleteLater();
      if (timer) timer->deleteLater();
      d(std::move(outcome));
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // Still answered from the event loop, as every other outcome is.
    QTimer::singleShot(0, context, [pending, text = bus.lastError().message().toStdString()] {
      pending->finish(make_error(text));
    });
    return;
  }
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, 600000);
  pending->watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, static_cast<int>(ms) + 1000), context);
  pending->timer = new QTimer(context);
  pending->timer->setSingleShot(true);
  pending->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(pending->watcher, &QDBusPendingCallWatcher::finished, context,
                   [pending](QDBusPendingCallWatcher* w) {
                     const QDBusMessage reply = w->reply();
                     if (reply.type() == QDBusMessage::ReplyMessage) return pending->finish(reply);
                     pending->finish(make_error(w->error().message().toStdString()));
                   });
  QObject::connect(pending->timer, &QTimer::timeout, context,
                   [pending, text = no_answer_text(message.service(), deadline)] {
                     pending->finish(make_error(text));
                   });
  pending->timer->start(static_cast<int>(ms));
}

}  // namespace palvorn::dbus
