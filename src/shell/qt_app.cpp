#include "shell/qt_app.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include "config/config.hpp"
#include "startup/paths.hpp"
#include "shell/qt_window.hpp"
#include "shell/tray_qt.hpp"

namespace palvorn::shell {

QtApp::QtApp() : main_thread_(std::this_thread::get_id()), context_(std::make_unique<QObject>()) {}

std::shared_ptr<Window> QtApp::find_window(std::string_view label) { return qt_window(label); }

std::shared_ptr<QtWindow> QtApp::qt_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<Tray> QtApp::tray(std::string_view id) {
  if (id != "main") return nullptr;
  return tray_;
}

void QtApp::set_main_tray(std::shared_ptr<QtTray> tray) { tray_ = std::move(tray); }

void QtApp::add_window(std::shared_ptr<QtWindow> window) { windows_[window->label()] = std::move(window); }

void QtApp::release_windows() {
  tray_.reset();
  for (auto& [label, window] : windows_) {
    (void)window->hide();
    window->destroy_widget();
  }
  windows_.clear();
}

void QtApp::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

void QtApp::post_to_main(std::function<void()> fn) {
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

bool QtApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void QtApp::exit(int code) {
  // The loop ends after the current event; the exit event then runs in app_main.
  run_on_main([code] { QCoreApplication::exit(code); });
}

std::optional<std::filesystem::path> QtApp::user_config_folder() const {
  return palvorn::user_config_folder(config::kIdentifier);
}

}  // namespace palvorn::shell
