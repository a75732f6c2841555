#pragma once
// The tray icon "main" on QSystemTrayIcon: image, tooltip and menu from the core's model, and
// its clicks and menu choices handed to the core's handlers.

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "core/app.hpp"
#include "core/tray.hpp"
#include "tray/menu.hpp"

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

// The session's status-notifier watcher as the bus reports it, kept up to date from the bus's
// signals and answers that arrive on the event loop: reading it never waits for the watcher.
class StatusNotifierWatch final : public QObject {
  Q_OBJECT
 public:
  StatusNotifierWatch();
  // Whether the watcher's name has an owner on the session bus.
  bool watcher_owned() const { return owned_; }
  // Whether the watcher has a host that shows icons; `assumed` until its first answer comes.
  bool host_registered(bool assumed) const { return owned_ && (host_known_ ? host_ : assumed); }

 private Q_SLOTS:
  void on_host_registered();
  void on_host_unregistered();

 private:
  void owner_changed(bool owned);
  void ask_host();

  bool owned_ = false;
  bool host_known_ = false;
  bool host_ = false;
  quint64 question_ = 0;  // the latest host question; older answers are stale
};

// The session's tray host as the toolkit sees it (a status-notifier watcher or an XEmbed tray).
// The toolkit decides once per process whether the tray is a status-notifier host on the session
// bus, asking the watcher with blocking calls; that decision is taken on a thread of its own,
// started here. Until it is in, `available` (after at most a short wait) counts the host absent,
// and `when_known` waits for it, up to a few seconds, without holding the event loop. Once it is
// in, a status-notifier tray is judged from the bus's reports (the toolkit's own check would ask
// the watcher again, with blocking calls, each time), an XEmbed tray by the toolkit on the display.
class QtTrayHost final : public TrayHost {
 public:
  QtTrayHost();
  bool available() const override;
  void when_known(std::function<void(bool)> answer) override;

 private:
  std::unique_ptr<StatusNotifierWatch> watch_;
};

// Builds the tray icon "main" (plain image, tooltip "Palvorn", the current menu) and shows it.
// The setup step calls this; an error ends the setup step.
Result<std::shared_ptr<QtTray>> create_main_tray(const AppHandle& app, TrayActions actions);

}  // namespace palvorn::shell
