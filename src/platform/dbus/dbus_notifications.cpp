#include "platform/dbus/dbus_notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace palvorn::dbus {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString q(const std::string& s) { return QString::fromStdString(s); }

Result<QDBusMessage> call(QDBusMessage message) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return make_error(bus.lastError().message().toStdString());
  // Block, not BlockWithGui: no other event may run in the middle of a command.
  QDBusMessage reply = bus.call(message, QDBus::Block);
  if (reply.type() != QDBusMessage::ReplyMessage) return make_error(reply.errorMessage().toStdString());
  return reply;
}
}  // namespace

class DbusNotifications::Listener : public QObject {
  Q_OBJECT
 public:
  ActionHandler handler;

 public slots:
  void on_action_invoked(uint id, const QString& action_key) {
    if (handler) handler(id, action_key.toStdString());
  }
};

DbusNotifications::DbusNotifications() : listener_(std::make_unique<Listener>()) {
  // Naming the service makes the bus library accept the signal only from the name's owner,
  // so no other client can fake a click.
  QDBusConnection::sessionBus().connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"),
                                        listener_.get(), SLOT(on_action_invoked(uint, QString)));
}

DbusNotifications::~DbusNotifications() {
  QDBusConnection::sessionBus().disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"),
                                           listener_.get(), SLOT(on_action_invoked(uint, QString)));
}

Result<std::vector<std::string>> DbusNotifications::capabilities() {
  auto reply =
      call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")));
  if (!reply) return make_error(reply.error());
  const auto args = reply.value().arguments();
  if (args.isEmpty()) return make_error("no capabilities in the reply");
  std::vector<std::string> caps;
  for (const QString& c : args.first().toStringList()) caps.push_back(c.toStdString());
  return caps;
}

Result<std::uint32_t> DbusNotifications::notify(const NotificationRequest& request) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), q(request.desktop_entry));
  message << q(request.app_name) << uint(0) << q(request.app_icon) << q(request.summary) << q(request.body)
          << QStringList{QStringLiteral("default"), q(request.default_action_label)} << hints << int(-1);
  auto reply = call(message);
  if (!reply) return make_error(reply.error());
  const auto args = reply.value().arguments();
  bool ok = false;
  const uint id = args.isEmpty() ? 0 : args.first().toUInt(&ok);
  // Servers never give 0 to a notification; take it as no notification.
  if (!ok || id == 0) return make_error("no notification id in the reply");
  return std::uint32_t{id};
}

void DbusNotifications::set_action_handler(ActionHandler handler) { listener_->handler = std::move(handler); }

}  // namespace palvorn::dbus

#include "dbus_notifications.moc"
