// A status-notifier watcher on the session bus that answers every call late, as a panel that is
// still starting at login does: it owns its name at once, says a host is registered, and takes
// the items that register with it. Prints "ready" once it owns the name, and one line per item
// that registers ("item <service>"); each call it takes is logged on stderr.
//   slow_tray_watcher DELAY_MS   (each answer comes DELAY_MS after its call)
//   slow_tray_watcher never      (calls are taken and never answered)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>

namespace {

const QString kName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kPath = QStringLiteral("/StatusNotifierWatcher");

class SlowWatcher final : public QDBusVirtualObject {
 public:
  explicit SlowWatcher(int delay_ms) : delay_ms_(delay_ms) { clock_.start(); }

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
    message.setDelayedReply(true);
    std::fprintf(stderr, "slow_tray_watcher: %lld ms: %s.%s from %s\n",
                 static_cast<long long>(clock_.elapsed()), qPrintable(message.interface()),
                 qPrintable(message.member()), qPrintable(message.service()));
    if (delay_ms_ < 0) return true;  // taken, never answered
    QDBusMessage reply = answer(message, bus);
    QTimer::singleShot(delay_ms_, [reply, bus]() mutable { bus.send(reply); });
    return true;
  }

 private:
  QVariantMap properties() const {
    return {{QStringLiteral("RegisteredStatusNotifierItems"), items_},
            {QStringLiteral("IsStatusNotifierHostRegistered"), true},
            {QStringLiteral("ProtocolVersion"), 0}};
  }

  QDBusMessage answer(const QDBusMessage& message, const QDBusConnection& bus) {
    const QString member = message.member();
    if (member == QLatin1String("Introspect")) {
      return message.createReply(
          QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\"><node>") +
          introspect(kPath) + QStringLiteral("</node>"));
    }
    if (member == QLatin1String("Get") && message.arguments().size() == 2) {
      const QVariant value = properties().value(message.arguments().at(1).toString());
      if (value.isValid()) return message.createReply(QVariant::fromValue(QDBusVariant(value)));
    }
    if (member == QLatin1String("GetAll")) return message.createReply(properties());
    if (member == QLatin1String("RegisterStatusNotifierItem") && !message.arguments().isEmpty()) {
      // An item names its object path or its bus name; either way it lives at its sender.
      QString item = message.arguments().at(0).toString();
      if (item.startsWith(QLatin1Char('/'))) item = message.service() + item;
      items_ << item;
      std::printf("item %s\n", qPrintable(item));
      std::fflush(stdout);
      bus.send(QDBusMessage::createSignal(kPath, kName, QStringLiteral("StatusNotifierItemRegistered"))
               << item);
      return message.createReply();
    }
    if (member == QLatin1String("RegisterStatusNotifierHost")) return message.createReply();
    return message.createErrorReply(QDBusError::UnknownMethod, member);
  }

  int delay_ms_;
  QStringList items_;
  QElapsedTimer clock_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) return 2;
  const QString arg = QString::fromLocal8Bit(argv[1]);
  bool number = false;
  const int delay_ms = arg == QLatin1String("never") ? -1 : arg.toInt(&number);
  if (delay_ms >= 0 && !number) return 2;
  QDBusConnection bus = QDBusConnection::sessionBus();
  SlowWatcher watcher(delay_ms);
  if (!bus.registerVirtualObject(kPath, &watcher)) return 1;
  if (!bus.registerService(kName)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
