#pragma once
// The running shell on Qt: windows by label, work posted to the event loop, exit.

#include <QObject>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/app.hpp"

namespace palvorn::shell {

class QtWindow;
class QtTray;

class QtApp final : public App {
 public:
  // Created on the main thread after QApplication.
  QtApp();

  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  void run_on_main(std::function<void()> fn) override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void exit(int code) override;
  std::optional<std::filesystem::path> user_config_folder() const override;

  // The shell's window registry. Event-loop thread.
  void add_window(std::shared_ptr<QtWindow> window);
  std::shared_ptr<QtWindow> qt_window(std::string_view label);
  // The tray icon "main", once the setup step has built it. Event-loop thread.
  void set_main_tray(std::shared_ptr<QtTray> tray);
  // The exit clean-up: releases the tray icon, then hides and releases every window.
  void release_windows();

 private:
  std::thread::id main_thread_;
  // Posted work runs in the context of this object, which lives on the main thread.
  std::unique_ptr<QObject> context_;
  std::map<std::string, std::shared_ptr<QtWindow>, std::less<>> windows_;
  std::shared_ptr<QtTray> tray_;
};

}  // namespace palvorn::shell
