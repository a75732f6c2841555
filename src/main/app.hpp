#pragma once
// The core's view of the running desktop shell. The Qt adapter implements these interfaces;
// core code and its tests see only what is declared here (no toolkit types).

#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace palvorn {

class Tray;
struct RgbaImage;

// A top-level window with its web view. Every member is called on the event-loop thread.
// Failures come back as the platform's error text; callers decide what a failure means.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  // Web view.
  virtual Result<std::string> webview_url() = 0;
  virtual Result<void> webview_navigate(const std::string& url) = 0;
  virtual Result<void> webview_set_zoom(double factor) = 0;
  // Evaluates a script in the page; the outcome is not reported.
  virtual void eval_in_webview(const std::string& script) = 0;

  // Window operations.
  virtual Result<void> begin_drag() = 0;  // a system move, as when a title bar is dragged
  virtual Result<void> close_request() = 0;  // as if the user closed it
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;

  // Queries (they can fail; each caller has its fallback).
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;

  // The unread indication on the window's launcher/taskbar entry: `count` 0 with no image
  // clears it. Shells that cannot show one answer an error, which callers ignore.
  virtual Result<void> set_overlay_icon(std::uint32_t count, const RgbaImage* image) {
    return make_error("overlay icons are not supported");
  }
};

// Process-wide state objects keyed by type, owned for the life of the process.
class StateRegistry {
 public:
  // Registers `state` unless an object of that type is there already; true when registered.
  template <class T>
  bool register_state(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The registered object of type T, or null.
  template <class T>
  std::shared_ptr<T> lookup() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The running shell. The application handle is a shared_ptr<App>: cloning it is copying it.
class App {
 public:
  virtual ~App() = default;

  // A window by label, or null. Event-loop thread only.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;

  // A tray icon by id ("main"), or null. Event-loop thread only.
  virtual std::shared_ptr<Tray> tray(std::string_view id) { return nullptr; }

  StateRegistry& states() { return states_; }

  // Runs `fn` on the event-loop thread: now when called there, else posted to it.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Posts `fn` to the event loop even when called there.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Asks the event loop to end with `code`; the exit event then runs.
  virtual void exit(int code) = 0;

  // The user's configuration folder joined with the identifier, when one is known.
  virtual std::optional<std::filesystem::path> user_config_folder() const = 0;

 private:
  StateRegistry states_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace palvorn
