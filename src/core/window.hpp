#pragma once
// The window ports: what the core asks of a top-level window and its web view, split by what a
// caller needs. The shell implements them all on one window (Window); a caller takes the
// narrowest port that serves it. Every member is called on the event-loop thread. Failures
// come back as the platform's error text; callers decide what a failure means.

#include <cstdint>
#include <string>

#include "image/rgba_image.hpp"
#include "util/result.hpp"

namespace palvorn {

// The page shown in the window.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual Result<std::string> webview_url() = 0;
  virtual Result<void> webview_navigate(const std::string& url) = 0;
  virtual Result<void> webview_set_zoom(double factor) = 0;
  // Evaluates a script in the page; the outcome is not reported.
  virtual void eval_in_webview(const std::string& script) = 0;
};

// What the user can do to the window, done on the page's behalf.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Result<void> begin_drag() = 0;     // a system move, as when a title bar is dragged
  virtual Result<void> close_request() = 0;  // as if the user closed it
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
};

// The window's state as the window manager reports it (each query can fail; each caller has
// its fallback).
class WindowStatus {
 public:
  virtual ~WindowStatus() = default;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
};

// The unread indication on the window's launcher/taskbar entry.
class LauncherBadge {
 public:
  virtual ~LauncherBadge() = default;
  // `count` 0 with no image clears it. Shells that cannot show one answer an error, which
  // callers ignore.
  virtual Result<void> set_overlay_icon(std::uint32_t count, const RgbaImage* image) = 0;
};

// A top-level window with its web view, found by label.
class Window : public WebView, public WindowControl, public WindowStatus, public LauncherBadge {
 public:
  virtual std::string label() const = 0;
  Result<void> set_overlay_icon(std::uint32_t, const RgbaImage*) override {
    return make_error("overlay icons are not supported");
  }
};

}  // namespace palvorn
