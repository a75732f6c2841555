#include "platform/dbus/dbus_file_manager.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

namespace palvorn::dbus {

Result<void> DbusFileManager::show_items(const std::vector<std::string>& uris,
                                         const std::string& startup_id) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return make_error(bus.lastError().message().toStdString());
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  QStringList list;
  for (const auto& uri : uris) list << QString::fromStdString(uri);
  message << list << QString::fromStdString(startup_id);
  const QDBusMessage reply = bus.call(message, QDBus::Block);
  if (reply.type() != QDBusMessage::ReplyMessage) return make_error(reply.errorMessage().toStdString());
  return {};
}

}  // namespace palvorn::dbus
