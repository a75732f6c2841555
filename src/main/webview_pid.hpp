#pragma once
// The process that plays the web view's sound, so a screen share can leave the page's own
// sound out. With the in-process web engine that is the client's own process.

#include <atomic>
#include <cstdint>

namespace palvorn {

// 0 until the web view is configured; then set once and never reset.
extern std::atomic<std::uint32_t> webview_browser_pid;

// Stores `pid` with an atomic exchange; 0 (unknown) is not stored.
void store_webview_browser_pid(std::uint32_t pid);

}  // namespace palvorn
