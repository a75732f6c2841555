#pragma once
// A window whose operations all succeed and change nothing, and whose queries describe a plain
// window (not maximized, focused, not minimized, visible). It has no web view. Test windows derive
// from it and override only what their test watches.

#include <string>

#include "core/app.hpp"

namespace palvorn::testing {

class NullWindow : public Window {
 public:
  std::string label() const override { return "main"; }
  Result<std::string> webview_url() override { return make_error("no web view"); }
  Result<void> webview_navigate(const std::string&) override { return make_error("no web view"); }
  Result<void> webview_set_zoom(double) override { return make_error("no web view"); }
  void eval_in_webview(const std::string&) override {}
  Result<void> begin_drag() override { return {}; }
  Result<void> close_request() override { return {}; }
  Result<void> minimize() override { return {}; }
  Result<void> unminimize() override { return {}; }
  Result<void> maximize() override { return {}; }
  Result<void> unmaximize() override { return {}; }
  Result<void> show() override { return {}; }
  Result<void> hide() override { return {}; }
  Result<void> set_focus() override { return {}; }
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_focused() override { return true; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_visible() override { return true; }
};

}  // namespace palvorn::testing
