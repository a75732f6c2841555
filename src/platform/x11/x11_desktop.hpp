#pragma once
// The share's view of an X11 display: RandR monitors, the window manager's client windows
// (EWMH/ICCCM properties), Composite pixmaps for window pictures, MIT-SHM grabs and Damage
// for capture. No xcb type leaves this folder.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "share/sources.hpp"
#include "share/video.hpp"

namespace palvorn::x11 {

class Connection;

class X11Desktop final : public share::SourcePort, public share::CapturePort {
 public:
  // How long top-level windows stay redirected after the last listing or window grab.
  static constexpr std::chrono::milliseconds kRedirectHold{30000};

  // Connects to `display` (null: $DISPLAY). None when there is no X11 display. Windows are
  // redirected (their pictures kept off screen, which costs the X server a pixmap per window)
  // only from a listing or grab until `hold` has passed without another.
  static std::shared_ptr<X11Desktop> open(const char* display = nullptr,
                                          std::chrono::milliseconds hold = kRedirectHold);
  ~X11Desktop() override;

  // SourcePort
  std::optional<std::vector<std::optional<share::Rect>>> monitors() override;
  std::optional<std::vector<std::int64_t>> windows() override;
  std::optional<share::WindowFacts> window_facts(std::int64_t window) override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<share::BgraImage> window_icon(std::int64_t window) override;
  std::optional<share::BgraImage> grab_screen(const share::Rect& rect) override;
  std::optional<share::BgraImage> grab_window(std::int64_t window) override;
  std::vector<std::optional<share::WindowFacts>> windows_facts(
      std::span<const std::int64_t> windows) override;
  void grab_pictures(std::span<const share::PictureSource> sources, const share::PictureUse& use) override;

  // CapturePort
  bool supported() override;
  bool window_capturable(std::int64_t window) override;
  Result<std::size_t> monitor_count() override;
  Result<std::unique_ptr<share::FrameSource>> open(const share::SourceTarget& target) override;

 private:
  X11Desktop(std::unique_ptr<Connection> conn, std::string display, std::chrono::milliseconds hold);
  // Redirects on first need and extends the hold; the returned lock keeps the redirection from
  // ending while the caller reads a window's picture.
  std::unique_lock<std::mutex> hold_redirection();
  void end_redirection_when_idle();

  std::unique_ptr<Connection> conn_;
  std::string display_;
  std::chrono::milliseconds hold_;
  std::mutex redirect_mu_;
  std::condition_variable redirect_cv_;
  bool redirected_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point last_need_{};
  std::thread keeper_;
};

}  // namespace palvorn::x11
