/*
 * Records window, tray and application calls in plain members that a test reads back, with no
 * threads or event loop involved. The app hands out the windows and the tray that the test has put
 * into it, and runs posted work inside the posting call. Optional members double as switches: an
 * empty one makes the matching query return an error. Separate flags make navigation or hiding
 * fail.
 */
#pragma once
// In-memory stand-ins for the shell's windows, tray and application, recording what the core
// asks of them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "support/null_window.hpp"
#include "image/rgba_image.hpp"
#include "core/tray.hpp"

namespace palvorn::testing {

class FakeWindow : public NullWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<std::string> webview_url() override {
    if (!url) return make_error("no url");
    return *url;
  }
  // The target is recorded even when the call fails, and `url` is not changed by a success.
  Result<void> webview_navigate(const std::string& target) override {
    navigations.push_back(target);
    if (fail_navigate) return make_error("navigate failed");
    return {};
  }
  Result<void> webview_set_zoom(double factor) override {
    zooms.push_back(factor);
    return {};
  }
  // Counts attempts, including those that `fail_hide` turns into errors.
  Result<void> hide() override {
    ++hides;
    if (fail_hide) return make_error("hide failed");
    return {};
  }
  Result<void> minimize() override {
    ++minimizes;
    return {};
  }
  Result<bool> is_maximized() override {
    if (!maximized) return make_error("unknown");
    return *maximized;
  }
  Result<bool> is_focused() override {
    if (!focused) return make_error("unknown");
    return *focused;
  }
  // The image is only borrowed for the call, so its pixels are copied; a null pointer is kept as
  // an empty optional, which lets a test tell "no icon" from an icon.
  Result<void> set_overlay_icon(std::uint32_t count, const RgbaImage* image) override {
    overlays.push_back({count, image ? std::optional<RgbaImage>(*image) : std::nullopt});
    return {};
  }

  // Empty at first, so webview_url() fails until the test sets an address.
  std::optional<std::string> url;
  bool fail_navigate = false;
  bool fail_hide = false;
  std::optional<bool> maximized = false;
  std::optional<bool> focused = true;
  std::vector<std::string> navigations;
  std::vector<double> zooms;
  int hides = 0;
  int minimizes = 0;
  std::vector<std::pair<std::uint32_t, std::optional<RgbaImage>>> overlays;

 private:
  std::string label_;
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

class FakeApp : public App {
 public:
  std::shared_ptr<Window> find_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  // Gives null for any id but "main", and also for "main" until the test assigns `main_tray`.
  std::shared_ptr<Tray> tray(std::string_view id) override { return id == "main" ? main_tray : nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Runs before returning, so work posted here is done before the caller's next statement;
  // ordering that depends on deferral cannot be observed with this app.
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void exit(int code) override { exit_codes.push_back(code); }
  std::optional<std::filesystem::path> user_config_folder() const override { return config; }

  // Holds the concrete type so that tests can read the recorded members without a cast;
  // find_window converts to the interface.
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::shared_ptr<FakeTray> main_tray;
  std::vector<int> exit_codes;
  std::optional<std::filesystem::path> config;
};

}  // namespace palvorn::testing
