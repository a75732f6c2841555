#pragma once
// The web view's browser process id: written once the shell knows it, read when a screen share
// decides whose sound to leave out. 0 until known.

#include <atomic>
#include <cstdint>

namespace palvorn {

inline std::atomic<std::uint32_t> webview_browser_pid{0};

}  // namespace palvorn
