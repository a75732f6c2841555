#include "main/bridge.hpp"

namespace palvorn {

// This build has no native screen or window capture yet; the capture layer replaces this
// definition with its own probe.
[[gnu::weak]] bool window_capture_supported() { return false; }

}  // namespace palvorn
