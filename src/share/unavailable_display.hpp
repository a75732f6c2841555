#pragma once
// The display ports of a session where the client cannot see other programs' screens and
// windows (no X11 display, or a Wayland session, where X11 shows only a few programs): nothing
// is listed, nothing can be captured, and the page is told so.

#include "share/sources.hpp"
#include "share/video.hpp"

namespace palvorn::share {

class UnavailableDisplay final : public SourcePort, public CapturePort {
 public:
  // SourcePort: the enumerations fail, so the listing is empty and every id unknown or gone.
  std::optional<std::vector<std::optional<Rect>>> monitors() override { return std::nullopt; }
  std::optional<std::vector<std::int64_t>> windows() override { return std::nullopt; }
  std::optional<WindowFacts> window_facts(std::int64_t) override { return std::nullopt; }
  std::optional<std::string> process_image_path(std::uint32_t) override { return std::nullopt; }
  std::optional<BgraImage> window_icon(std::int64_t) override { return std::nullopt; }
  std::optional<BgraImage> grab_screen(const Rect&) override { return std::nullopt; }
  std::optional<BgraImage> grab_window(std::int64_t) override { return std::nullopt; }

  // CapturePort
  bool supported() override { return false; }
  bool window_capturable(std::int64_t) override { return false; }
  Result<std::size_t> monitor_count() override { return std::size_t{0}; }
  Result<std::unique_ptr<FrameSource>> open(const SourceTarget&) override {
    return Error{"screen capture is not available in this session"};
  }
};

}  // namespace palvorn::share
