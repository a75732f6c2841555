#pragma once
// The core's view of the running desktop shell. The Qt adapter implements these interfaces;
// core code and its tests see only what is declared here (no toolkit types).

#include "core/window.hpp"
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
