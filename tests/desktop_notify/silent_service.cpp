// A session-bus service that owns the names it is given and never answers a call: every method
// call (introspection and properties included) is taken and left without a reply, as a hung
// program does. Prints "ready" once it owns every name.
//   silent_service NAME...
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {

class Silent final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Taken, never answered: the caller waits for its own deadline.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    message.setDelayedReply(true);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  QDBusConnection bus = QDBusConnection::sessionBus();
  Silent silent;
  if (!bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath)) return 1;
  for (int i = 1; i < argc; ++i) {
    if (!bus.registerService(QString::fromLocal8Bit(argv[i]))) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
