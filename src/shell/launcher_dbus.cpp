#include "shell/launcher_dbus.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPainter>
#include <QPixmap>
#include <QVariant>
#include <QVariantMap>

#include "shell/tray_qt.hpp"

namespace palvorn::shell {

namespace {
constexpr char kBaseIconProperty[] = "palvornBaseWindowIcon";
constexpr char kObjectPath[] = "/com/velmora/desktop/LauncherEntry";
}  // namespace

QString launcher_app_uri(const QString& identifier) {
  return QStringLiteral("application://") + identifier + QStringLiteral(".desktop");
}

Result<void> send_launcher_entry_update(const QString& app_uri, std::uint32_t count) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return make_error("no session bus");
  QDBusMessage signal = QDBusMessage::createSignal(
      kObjectPath, QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(count));
  properties.insert(QStringLiteral("count-visible"), count > 0);
  signal << app_uri << properties;
  if (!bus.send(signal)) return make_error(bus.lastError().message().toStdString());
  return {};
}

// The badge goes onto every size the window's icon offers, so docks keep their sharp icon
// while a count shows.
QIcon icon_with_overlay(const QIcon& base, const RgbaImage* overlay) {
  if (!overlay) return base;
  const QImage badge = to_qimage(*overlay);
  QList<QSize> sizes = base.availableSizes();
  if (sizes.isEmpty()) sizes = {QSize(64, 64)};
  QIcon badged;
  for (const QSize& size : sizes) {
    QPixmap canvas(size);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!base.isNull()) painter.drawPixmap(QRect(QPoint(0, 0), size), base.pixmap(size));
    painter.drawImage(QRect(size.width() / 2, size.height() / 2, size.width() / 2, size.height() / 2), badge);
    painter.end();
    badged.addPixmap(canvas);
  }
  return badged;
}

Result<void> apply_unread_overlay(QWidget* window, const QString& identifier, std::uint32_t count,
                                  const RgbaImage* overlay) {
  if (!window) return make_error("no window");
  QVariant stored = window->property(kBaseIconProperty);
  if (!stored.isValid()) {
    window->setProperty(kBaseIconProperty, QVariant::fromValue(window->windowIcon()));
    stored = window->property(kBaseIconProperty);
  }
  const QIcon base = stored.value<QIcon>();
  window->setWindowIcon(count == 0 ? base : icon_with_overlay(base, overlay));
  return send_launcher_entry_update(launcher_app_uri(identifier), count);
}

}  // namespace palvorn::shell
