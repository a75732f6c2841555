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

  // Null until the toolkit has decided which tray the session has (see QtTrayHost): deciding
  // may take a hung bus service's whole timeout, which the event loop never waits for.
  QSystemTrayIcon* icon() { return icon_.get(); }
  QMenu* menu() { return menu_.get(); }
  // Shows the icon, now or as soon as it exists.
  void show();

 private:
  void on_activated(QSystemTrayIcon::ActivationReason reason);
  void create_icon();

  std::weak_ptr<App> app_;
  TrayActions actions_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QIcon image_;
  QString tooltip_;
  bool shown_ = false;
  std::unique_ptr<QMenu> menu_;
};

// The session's tray host as the toolkit sees it (a status-notifier watcher or an XEmbed tray).
// The toolkit decides once per process whether the tray is a status-notifier host on the session
// bus, asking the watcher with blocking calls; that decision is taken on a thread of its own,
// started here. Until it is in, `available` (after at most a short wait) counts the host absent,
// and `when_known` waits for it, up to a few seconds, without holding the event loop.
class QtTrayHost final : public TrayHost {
 public:
  QtTrayHost();
  bool available() const override;
  void when_known(std::function<void(bool)> answer) override;
};

// Builds the tray icon "main" (plain image, tooltip "Palvorn", the current menu) and shows it.
// The setup step calls this; an error ends the setup step.
Result<std::shared_ptr<QtTray>> create_main_tray(const AppHandle& app, TrayActions actions);

}  // namespace palvorn::shell
