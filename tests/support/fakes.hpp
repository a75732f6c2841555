#pragma once
// In-memory stand-ins for the shell's ports, recording what the core asks of them: one window,
// one tray and one application handle for every test of the logic above the ports.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/tray.hpp"
#include "image/rgba_image.hpp"

namespace palvorn::testing {

// A window that records every call by name, in order, and keeps a small state. `fail["name"] =
// "text"` makes that call fail with the text; `fail_all` makes every window operation fail.
// A state member that is none makes its query fail.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label = "main") : window_label(std::move(label)) {}

  std::string window_label;
  std::optional<std::string> url = "about:blank";
  std::optional<bool> maximized = false;
  std::optional<bool> focused = true;
  bool minimized = false;
  bool visible = true;
  double zoom = 1.0;

  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;
  bool fail_all = false;

  std::vector<std::string> navigations;  // targets of webview_navigate
  std::vector<double> zooms;             // factors of webview_set_zoom
  std::vector<std::string> scripts;      // scripts evaluated in the page
  int hides = 0;
  int minimizes = 0;
  std::vector<std::pair<std::uint32_t, std::optional<RgbaImage>>> overlays;

  std::string label() const override { return window_label; }

  Result<std::string> webview_url() override {
    if (auto e = failure("webview_url", false)) return *e;
    if (!url) return make_error("no url");
    return *url;
  }
  Result<void> webview_navigate(const std::string& to) override {
    navigations.push_back(to);
    if (auto e = failure("webview_navigate", false)) return *e;
    url = to;
    return {};
  }
  Result<void> webview_set_zoom(double factor) override {
    zooms.push_back(factor);
    if (auto e = failure("webview_set_zoom", false)) return *e;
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
    ++minimizes;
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
    ++hides;
    return op("hide", [this] { visible = false; });
  }
  Result<void> set_focus() override {
    return op("set_focus", [this] { focused = true; });
  }

  Result<bool> is_maximized() override { return query("is_maximized", maximized); }
  Result<bool> is_focused() override { return query("is_focused", focused); }
  Result<bool> is_minimized() override { return query("is_minimized", minimized); }
  Result<bool> is_visible() override { return query("is_visible", visible); }

  Result<void> set_overlay_icon(std::uint32_t count, const RgbaImage* image) override {
    calls.push_back("set_overlay_icon");
    overlays.push_back({count, image ? std::optional<RgbaImage>(*image) : std::nullopt});
    return {};
  }

 private:
  // Records the call; its error when it is made to fail.
  std::optional<Error> failure(const std::string& name, bool window_operation) {
    calls.push_back(name);
    auto it = fail.find(name);
    if (it != fail.end()) return Error{it->second};
    if (window_operation && fail_all) return Error{"failed"};
    return std::nullopt;
  }
  Result<void> op(const std::string& name, const std::function<void()>& effect) {
    if (auto e = failure(name, true)) return *e;
    effect();
    return {};
  }
  Result<bool> query(const std::string& name, std::optional<bool> value) {
    if (auto e = failure(name, false)) return *e;
    if (!value) return make_error("unknown");
    return *value;
  }
};

class FakeTray : public Tray {
 public:
  Result<void> set_image(const RgbaImage& image) override {
    images.push_back(image);
    return {};
  }
  Result<void> set_tooltip(const std::string& text) override {
    tooltips.push_back(text);
    return {};
  }
  Result<void> set_menu(const TrayMenu& menu) override {
    menus.push_back(menu);
    return {};
  }
  std::vector<RgbaImage> images;
  std::vector<std::string> tooltips;
  std::vector<TrayMenu> menus;
};

// A shell whose event loop is the thread that made it: run_on_main runs at once there, and work
// posted (or run from another thread) waits until pump() runs it.
class FakeApp : public App {
 public:
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::shared_ptr<FakeTray> main_tray;
  std::vector<int> exit_codes;
  std::optional<std::filesystem::path> config_folder;

  std::shared_ptr<Window> find_window(std::string_view label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  std::shared_ptr<Tray> tray(std::string_view id) override { return id == "main" ? main_tray : nullptr; }
  void run_on_main(std::function<void()> fn) override {
    if (on_main_thread()) {
      fn();
    } else {
      post_to_main(std::move(fn));
    }
  }
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void exit(int code) override { exit_codes.push_back(code); }
  std::optional<std::filesystem::path> user_config_folder() const override { return config_folder; }

  // Runs what was posted; returns how many ran.
  int pump() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    return static_cast<int>(work.size());
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace palvorn::testing
