#pragma once
// In-memory stand-ins for the shell's ports, for tests of the logic above them.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/invoke.hpp"
#include "core/app.hpp"

namespace palvorn::testing {

// A window that records every operation and query by name and keeps a small state.
// `fail["name"] = "text"` makes that operation or query fail with the text.
class FakeWindow : public Window {
 public:
  std::string window_label = "main";
  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;
  std::string url = "about:blank";
  double zoom = 1.0;
  bool maximized = false;
  bool focused = true;
  bool minimized = false;
  bool visible = true;
  std::vector<std::string> scripts;

  std::string label() const override { return window_label; }

  Result<std::string> webview_url() override {
    if (auto e = failure("webview_url")) return *e;
    return url;
  }
  Result<void> webview_navigate(const std::string& to) override {
    if (auto e = failure("webview_navigate")) return *e;
    url = to;
    return {};
  }
  Result<void> webview_set_zoom(double factor) override {
    if (auto e = failure("webview_set_zoom")) return *e;
    zoom = factor;
    return {};
  }
  void eval_in_webview(const std::string& script) override {
    calls.push_back("eval_in_webview");
    scripts.push_back(script);
  }
  Result<void> begin_drag() override {
    return op("begin_drag", [] {});
  }
  Result<void> close_request() override {
    return op("close_request", [] {});
  }
  Result<void> minimize() override {
    return op("minimize", [this] { minimized = true; });
  }
  Result<void> unminimize() override {
    return op("unminimize", [this] { minimized = false; });
  }
  Result<void> maximize() override {
    return op("maximize", [this] { maximized = true; });
  }
  Result<void> unmaximize() override {
    return op("unmaximize", [this] { maximized = false; });
  }
  Result<void> show() override {
    return op("show", [this] { visible = true; });
  }
  Result<void> hide() override {
    return op("hide", [this] { visible = false; });
  }
  Result<void> set_focus() override {
    return op("set_focus", [this] { focused = true; });
  }
  Result<bool> is_maximized() override { return query("is_maximized", maximized); }
  Result<bool> is_focused() override { return query("is_focused", focused); }
  Result<bool> is_minimized() override { return query("is_minimized", minimized); }
  Result<bool> is_visible() override { return query("is_visible", visible); }

 private:
  std::optional<Error> failure(const std::string& name) {
    calls.push_back(name);
    auto it = fail.find(name);
    if (it == fail.end()) return std::nullopt;
    return Error{it->second};
  }
  Result<void> op(const std::string& name, const std::function<void()>& effect) {
    if (auto e = failure(name)) return *e;
    effect();
    return {};
  }
  Result<bool> query(const std::string& name, bool value) {
    if (auto e = failure(name)) return *e;
    return value;
  }
};

// A shell whose event loop is the calling thread: run_on_main runs at once, posted work waits
// in `posted` until run_posted().
class FakeApp : public App {
 public:
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::vector<std::function<void()>> posted;
  std::optional<int> exit_code;
  std::optional<std::filesystem::path> config_folder;

  std::shared_ptr<Window> find_window(std::string_view label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void post_to_main(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
  bool on_main_thread() const override { return true; }
  void exit(int code) override { exit_code = code; }
  std::optional<std::filesystem::path> user_config_folder() const override { return config_folder; }

  void run_posted() {
    auto work = std::move(posted);
    posted.clear();
    for (auto& fn : work) fn();
  }
};

// Keeps what the command answered; counts answers so a double answer shows.
class RecordingResolver : public Resolver {
 public:
  int answers = 0;
  std::optional<std::string> fulfilled;
  std::optional<nlohmann::json> rejected;

  void fulfil(std::string json_text) override {
    ++answers;
    fulfilled = std::move(json_text);
  }
  void reject(nlohmann::json value) override {
    ++answers;
    rejected = std::move(value);
  }
  // The rejection as text, or "" when the call was not rejected with a string.
  std::string rejection() const {
    return rejected && rejected->is_string() ? rejected->get<std::string>() : "";
  }
};

}  // namespace palvorn::testing
