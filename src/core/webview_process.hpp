#pragma once
// The process that plays the web view's sound, so a screen share can leave the page's own
// sound out. A state object: start-up registers it, the shell fills it in when it configures
// the web view, the share reads it.

#include <atomic>
#include <cstdint>

namespace palvorn {

class WebViewProcess {
 public:
  // Stores `pid` with an atomic exchange; 0 (unknown) is not stored.
  void store_webview_browser_pid(std::uint32_t pid) {
    if (pid != 0) pid_.exchange(pid);
  }
  // 0 until the web view is configured; then set once and never reset.
  std::uint32_t webview_browser_pid() const { return pid_.load(); }

 private:
  std::atomic<std::uint32_t> pid_{0};
};

}  // namespace palvorn
