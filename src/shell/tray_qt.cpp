#include "shell/tray_qt.hpp"

#include <QAction>
#include <QIcon>
#include <QPixmap>
#include <iostream>

#include "tray/unread.hpp"

namespace palvorn::shell {

QImage to_qimage(const RgbaImage& image) {
  return QImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

QtTray::QtTray(AppHandle app, TrayActions actions) : app_(app), actions_(std::move(actions)) {
  connect(&icon_, &QSystemTrayIcon::activated, this, &QtTray::on_activated);
}

QtTray::~QtTray() {
  icon_.hide();
  icon_.setContextMenu(nullptr);
}

Result<void> QtTray::set_image(const RgbaImage& image) {
  const QImage img = to_qimage(image);
  if (img.isNull()) return make_error("tray image is empty");
  icon_.setIcon(QIcon(QPixmap::fromImage(img)));
  return {};
}

Result<void> QtTray::set_tooltip(const std::string& text) {
  icon_.setToolTip(QString::fromStdString(text));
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
  icon_.setContextMenu(menu.get());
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
  tray->icon()->show();
  return tray;
}

}  // namespace palvorn::shell
