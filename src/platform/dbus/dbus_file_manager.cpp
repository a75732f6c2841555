/*
 * Asks the desktop's file manager over the session bus to show the given URIs. It only builds the
 * message; call_async sends it and delivers the outcome later, so `done` never runs before
 * show_items returns.
 */
#include "platform/dbus/dbus_file_manager.hpp"

#include <QDBusMessage>
#include <QStringList>

#include "platform/dbus/async_call.hpp"

namespace palvorn::dbus {

void DbusFileManager::show_items(const std::vector<std::string>& uris, const std::string& startup_id,
                                 std::chrono::milliseconds deadline, Done done) {
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  QStringList list;
  for (const auto& uri : uris) list << QString::fromStdString(uri);
  // Argument order and types follow the ShowItems signature: a string array, then a string.
  message << list << QString::fromStdString(startup_id);
  call_async(message, deadline, &context_, [done = std::move(done)](Result<QDBusMessage> reply) {
    if (!reply) return done(make_error(reply.error()));
    done({});
  });
}

}  // namespace palvorn::dbus
