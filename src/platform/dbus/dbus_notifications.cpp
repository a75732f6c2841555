/*
 * Sends notification calls to the session bus through call_async and turns each reply into a value
 * or an error text for the caller's callback. Signals come back to a Listener, a QObject because
 * Qt delivers them to slots, which passes them to the handler set at that moment. The same
 * Listener is the context object of the calls, so it is made before the first one.
 */
#include "platform/dbus/dbus_notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "platform/dbus/async_call.hpp"

namespace palvorn::dbus {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The Q_OBJECT here, in a source file, is why the .moc is included at the end. A handler is looked
// up when its signal arrives, so it can be set or replaced without connecting again; while it is
// empty, the signal is dropped.
class DbusNotifications::Listener : public QObject {
  Q_OBJECT
 public:
  ActionHandler action_handler;
  ClosedHandler closed_handler;

 public slots:
  void on_action_invoked(uint id, const QString& action_key) {
    if (action_handler) action_handler(id, action_key.toStdString());
  }
  void on_notification_closed(uint id, uint /*reason*/) {
    if (closed_handler) closed_handler(id);
  }
};

DbusNotifications::DbusNotifications() : listener_(std::make_unique<Listener>()) {
  // Naming the service makes the bus library accept the signals only from the name's owner,
  // so no other client can fake a click or a closing.
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Qt matches slots by their signature text at run time, so a change to a slot's parameters must
  // be repeated here and in the destructor.
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), listener_.get(),
              SLOT(on_action_invoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), listener_.get(),
              SLOT(on_notification_closed(uint, uint)));
}

DbusNotifications::~DbusNotifications() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), listener_.get(),
                 SLOT(on_action_invoked(uint, QString)));
  bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), listener_.get(),
                 SLOT(on_notification_closed(uint, uint)));
}

void DbusNotifications::capabilities(std::chrono::milliseconds deadline, Done<std::vector<std::string>> done) {
  call_async(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
             deadline, listener_.get(), [done = std::move(done)](Result<QDBusMessage> reply) {
               if (!reply) return done(make_error(reply.error()));
               const auto args = reply.value().arguments();
               // A reply without arguments is an error, while an empty list inside it is a valid
               // answer: no capabilities.
               if (args.isEmpty()) return done(make_error("no capabilities in the reply"));
               std::vector<std::string> caps;
               for (const QString& c : args.first().toStringList()) caps.push_back(c.toStdString());
               done(std::move(caps));
             });
}

void DbusNotifications::notify(const NotificationRequest& request, std::chrono::milliseconds deadline,
                               Done<std::uint32_t> done) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), q(request.desktop_entry));
  // The bus signature follows from the C++ types, so the order and the uint and int casts matter.
  // The 0 replaces no earlier notification, the actions are key and label pairs, and -1 leaves the
  // expiry time to the server.
  message << q(request.app_name) << uint(0) << q(request.app_icon) << q(request.summary) << q(request.body)
          << QStringList{QStringLiteral("default"), q(request.default_action_label)} << hints << int(-1);
  call_async(message, deadline, listener_.get(), [done = std::move(done)](Result<QDBusMessage> reply) {
    if (!reply) return done(make_error(reply.error()));
    const auto args = reply.value().arguments();
    bool ok = false;
    // With no arguments, ok stays false, so the check below rejects that case too.
    const uint id = args.isEmpty() ? 0 : args.first().toUInt(&ok);
    // Servers never give 0 to a notification; take it as no notification.
    if (!ok || id == 0) return done(make_error("no notification id in the reply"));
    done(std::uint32_t{id});
  });
}

void DbusNotifications::set_action_handler(ActionHandler handler) {
  listener_->action_handler = std::move(handler);
}

void DbusNotifications::set_closed_handler(ClosedHandler handler) {
  listener_->closed_handler = std::move(handler);
}

}  // namespace palvorn::dbus

#include "dbus_notifications.moc"
