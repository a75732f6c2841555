/*
 * Holds the sound process's id; a 0 never overwrites a known one.
 */
#include "main/webview_pid.hpp"

namespace palvorn {

std::atomic<std::uint32_t> webview_browser_pid{0};

void store_webview_browser_pid(std::uint32_t pid) {
  if (pid != 0) webview_browser_pid.exchange(pid);
}

}  // namespace palvorn
