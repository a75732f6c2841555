#pragma once
// The tray icon "main" on QSystemTrayIcon: image, tooltip and menu from the core's model, and
// its clicks and menu choices handed to the core's handlers.

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "core/app.hpp"
#include "tray/menu.hpp"
#include "core/tray.hpp"

namespace palvorn::shell {

QImage to_qimage(const RgbaImage& image);

class QtTray final : public QObject, public Tray {
  Q_OBJECT
 public:
  QtTray(AppHandle app, TrayActions actions);
  ~QtTray() override;

  Result<void> set_image(const RgbaImage& image) override;
  Result<void> set_tooltip(const std::string& text) override;
  Result<void> set_menu(const TrayMenu& menu) override;

  QSystemTrayIcon* icon() { return &icon_; }
  QMenu* menu() { return menu_.get(); }

 private:
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  std::weak_ptr<App> app_;
  TrayActions actions_;
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
};

// The session's tray host as the toolkit sees it (a status-notifier watcher or an XEmbed tray).
class QtTrayHost final : public TrayHost {
 public:
  bool available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
};

// Builds the tray icon "main" (plain image, tooltip "Palvorn", the current menu) and shows it.
// The setup step calls this; an error ends the setup step.
Result<std::shared_ptr<QtTray>> create_main_tray(const AppHandle& app, TrayActions actions);

}  // namespace palvorn::shell
