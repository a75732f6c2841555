#include "shell/placement_qt.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace palvorn::shell {

namespace {

Error gone() { return make_error("window is gone"); }

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }
std::int32_t to_physical(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

}  // namespace

double QtPlacementWindow::scale() const { return widget_ ? widget_->devicePixelRatioF() : 1.0; }

Result<PhysicalSize> QtPlacementWindow::inner_size() {
  if (!widget_) return gone();
  const double s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(to_physical(widget_->width(), s)),
                      static_cast<std::uint32_t>(to_physical(widget_->height(), s))};
}

Result<PhysicalPosition> QtPlacementWindow::outer_position() {
  if (!widget_) return gone();
  const double s = scale();
  const QPoint p = widget_->pos();  // the frame's top-left corner
  return PhysicalPosition{to_physical(p.x(), s), to_physical(p.y(), s)};
}

Result<bool> QtPlacementWindow::is_maximized() {
  if (!widget_) return gone();
  // A maximize put off until the first show is the window's state all the same: quitting from
  // the tray before that show must not save it as a normal window.
  return widget_->isMaximized() || maximize_on_show_;
}
Result<bool> QtPlacementWindow::is_minimized() {
  if (!widget_) return gone();
  return widget_->isMinimized();
}
Result<bool> QtPlacementWindow::is_visible() {
  if (!widget_) return gone();
  return widget_->isVisible();
}
Result<bool> QtPlacementWindow::is_decorated() {
  if (!widget_) return gone();
  return !widget_->windowFlags().testFlag(Qt::FramelessWindowHint);
}
Result<bool> QtPlacementWindow::is_fullscreen() {
  if (!widget_) return gone();
  return widget_->isFullScreen();
}

std::vector<MonitorRect> QtPlacementWindow::monitors() {
  std::vector<MonitorRect> out;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    const double s = screen->devicePixelRatio();
    out.push_back({to_physical(g.x(), s), to_physical(g.y(), s),
                   static_cast<std::uint32_t>(to_physical(g.width(), s)),
                   static_cast<std::uint32_t>(to_physical(g.height(), s))});
  }
  return out;
}

PhysicalSize QtPlacementWindow::minimum_size() {
  if (!widget_) return {};
  const double s = scale();
  const QSize m = widget_->minimumSize();
  return {static_cast<std::uint32_t>(std::max(0, to_physical(m.width(), s))),
          static_cast<std::uint32_t>(std::max(0, to_physical(m.height(), s)))};
}

Result<void> QtPlacementWindow::set_decorations(bool on) {
  if (!widget_) return gone();
  if (is_decorated().value() == on) return {};
  const bool shown = widget_->isVisible();
  widget_->setWindowFlag(Qt::FramelessWindowHint, !on);  // hides the window
  if (shown) widget_->show();
  return {};
}

Result<void> QtPlacementWindow::set_outer_position(PhysicalPosition pos) {
  if (!widget_) return gone();
  const double s = scale();
  widget_->move(to_logical(pos.x, s), to_logical(pos.y, s));
  return {};
}

Result<void> QtPlacementWindow::set_inner_size(PhysicalSize size) {
  if (!widget_) return gone();
  const double s = scale();
  widget_->resize(to_logical(size.width, s), to_logical(size.height, s));
  return {};
}

Result<void> QtPlacementWindow::maximize() {
  if (!widget_) return gone();
  // A hidden window keeps the state without the window manager ever hearing of it (it maps the
  // window at its normal size), so a hidden window is maximized once it is shown. Showing it
  // is not ours to do: a start to the tray stays hidden.
  if (!widget_->isVisible()) {
    maximize_on_show_ = true;
    return {};
  }
  // A window started minimized stays so; it comes back maximized.
  widget_->setWindowState(widget_->windowState() | Qt::WindowMaximized);
  return {};
}

Result<void> QtPlacementWindow::set_fullscreen(bool on) {
  if (!widget_) return gone();
  Qt::WindowStates state = widget_->windowState();
  widget_->setWindowState(on ? (state | Qt::WindowFullScreen) : (state & ~Qt::WindowFullScreen));
  return {};
}

Result<void> QtPlacementWindow::show_and_focus() {
  if (!widget_) return gone();
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
  return {};
}

PlacementTracker::PlacementTracker(WindowPlacementStore& store, std::string label, QWidget* widget)
    : QObject(widget), store_(store), window_(std::move(label), widget) {
  store_.track(window_);
  widget->installEventFilter(this);
}

bool PlacementTracker::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.widget()) {
    if (event->type() == QEvent::Move) {
      // Qt reports the client area's position in the event; the frame's is what is kept.
      if (auto pos = window_.outer_position()) store_.on_moved(window_, pos.value());
    } else if (event->type() == QEvent::Show && window_.take_maximize_on_show()) {
      // After the map, so the window manager gets the request for a window it manages.
      QTimer::singleShot(0, window_.widget(), [this] { (void)window_.maximize(); });
    } else if (event->type() == QEvent::Close) {
      store_.on_close_requested(window_);
    }
  }
  return false;
}

void QtPlacementStore::load(const std::optional<std::filesystem::path>& folder) {
  if (folder) store_.load(*folder / std::string(kWindowStateFile));
}

void QtPlacementStore::track(const std::string& label, QWidget* widget) {
  trackers_.emplace_back(new PlacementTracker(store_, label, widget));
}

Result<void> QtPlacementStore::save(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return make_error("no configuration folder");
  return store_.save(*folder, [this](std::string_view label) -> PlacementWindow* {
    for (const auto& t : trackers_) {
      if (t && t->window().label() == label && t->window().widget()) return &t->window();
    }
    return nullptr;
  });
}

}  // namespace palvorn::shell
