#include "shell/qt_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWindow>
#include <cmath>

#include "config/config.hpp"
#include "placement/placement.hpp"
#include "platform/x11_session/x11_session.hpp"
#include "shell/launcher_dbus.hpp"

namespace palvorn::shell {
namespace {

// How far from the border a press resizes the frameless window instead of reaching the page.
constexpr int kResizeBorder = 5;

}  // namespace

namespace {

bool debug_page_wanted() {
  const QByteArray value = qgetenv("PALVORN_DEBUG_PAGE");
  return !value.isEmpty() && value != "0";
}

}  // namespace

WindowPage::WindowPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), show_console_(debug_page_wanted()) {}

void WindowPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                          int line, const QString& source) {
  if (console_hook_ && console_hook_(message)) return;
  if (show_console_) QWebEnginePage::javaScriptConsoleMessage(level, message, line, source);
}

bool WindowPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  if (url.scheme() == QLatin1String("file")) return false;
  if (navigation_hook_) return navigation_hook_(url, type, main_frame);
  return true;
}

WindowWidget::WindowWidget(const MainWindowSpec& spec) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  if (!spec.decorations) setWindowFlag(Qt::FramelessWindowHint, true);
  setWindowTitle(QString::fromStdString(spec.title));
  const QColor background(spec.background.r, spec.background.g, spec.background.b, spec.background.a);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, background);
  setPalette(pal);
  setAutoFillBackground(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view_ = new QWebEngineView(this);
  layout->addWidget(view_);

  setMinimumSize(spec.min_width, spec.min_height);
  QScreen* screen = spec.centered ? QGuiApplication::primaryScreen() : nullptr;
  if (screen) {
    // Within the work area, so that the page's title bar and window buttons are reachable on a
    // screen smaller than the built-in size.
    const QRect area = screen->availableGeometry();
    const WindowRect rect = first_window_rect(
        {area.x(), area.y(), static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height())},
        {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)},
        {static_cast<std::uint32_t>(spec.min_width), static_cast<std::uint32_t>(spec.min_height)});
    resize(static_cast<int>(rect.width), static_cast<int>(rect.height));
    move(rect.x, rect.y);
  } else {
    resize(spec.width, spec.height);
  }
  // The web view's render widget is created lazily; watching the application catches presses
  // on whichever child ends up under the pointer (for the resize edges, and for the left button
  // that a move asked for by the page follows).
  resize_edges_ = spec.resizable && !spec.decorations;
  qApp->installEventFilter(this);
}

void WindowWidget::closeEvent(QCloseEvent* event) {
  if (close_hook && close_hook()) {
    event->ignore();
    return;
  }
  event->accept();
}

Qt::Edges WindowWidget::edges_at(const QPoint& pos) const {
  Qt::Edges edges;
  if (pos.x() < kResizeBorder) edges |= Qt::LeftEdge;
  if (pos.x() >= width() - kResizeBorder) edges |= Qt::RightEdge;
  if (pos.y() < kResizeBorder) edges |= Qt::TopEdge;
  if (pos.y() >= height() - kResizeBorder) edges |= Qt::BottomEdge;
  return edges;
}

namespace {

Qt::CursorShape resize_cursor(Qt::Edges edges) {
  const bool left = edges & Qt::LeftEdge, right = edges & Qt::RightEdge;
  const bool top = edges & Qt::TopEdge, bottom = edges & Qt::BottomEdge;
  if ((top && left) || (bottom && right)) return Qt::SizeFDiagCursor;
  if ((top && right) || (bottom && left)) return Qt::SizeBDiagCursor;
  if (left || right) return Qt::SizeHorCursor;
  return Qt::SizeVerCursor;
}

}  // namespace

void WindowWidget::show_resize_cursor(Qt::Edges edges) {
  // The page sets its own cursors on the web view; an override is the one way to show ours.
  if (!edges) {
    if (cursor_overridden_) QApplication::restoreOverrideCursor();
    cursor_overridden_ = false;
    return;
  }
  const QCursor cursor(resize_cursor(edges));
  if (cursor_overridden_) {
    QApplication::changeOverrideCursor(cursor);
  } else {
    QApplication::setOverrideCursor(cursor);
    cursor_overridden_ = true;
  }
}

void WindowWidget::request_user_activation() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  activation_pending_ = false;
  switch (x11::request_user_activation(static_cast<std::uint32_t>(winId()))) {
    case x11::Activation::sent:
    case x11::Activation::failed:
      return;
    case x11::Activation::not_viewable:
      break;
  }
  // Just shown: ask again when the window system reports it on screen.
  activation_pending_ = true;
  if (QWindow* handle = windowHandle(); handle && !watching_expose_) {
    handle->installEventFilter(this);
    watching_expose_ = true;
  }
}

bool WindowWidget::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::Expose && activation_pending_ && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    // After the toolkit has handled the expose itself.
    QTimer::singleShot(0, this, [this] {
      if (activation_pending_) request_user_activation();
    });
    return false;
  }
  const bool mouse_event = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
                           type == QEvent::MouseButtonRelease || type == QEvent::MouseMove;
  if (!mouse_event && type != QEvent::Leave) return false;
  auto* target = qobject_cast<QWidget*>(watched);
  if (!target || target->window() != this) return false;
  if (mouse_event) track_left_button(type, *static_cast<QMouseEvent*>(event));
  if (!resize_edges_) return false;
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::Leave) return false;
  if (type == QEvent::Leave || isMaximized() || isFullScreen()) {
    show_resize_cursor({});
    return false;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  const Qt::Edges edges = edges_at(mapFromGlobal(mouse->globalPosition().toPoint()));
  if (type == QEvent::MouseMove) {
    if (mouse->buttons() == Qt::NoButton) show_resize_cursor(edges);
    return false;
  }
  if (mouse->button() != Qt::LeftButton || !edges || !windowHandle()) return false;
  return windowHandle()->startSystemResize(edges);
}

namespace {

bool past_drag_distance(QPointF from, QPointF to) {
  return (to - from).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance();
}

}  // namespace

void WindowWidget::track_left_button(QEvent::Type type, const QMouseEvent& mouse) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      if (mouse.button() != Qt::LeftButton) return;
      left_down_ = true;
      press_global_ = mouse.globalPosition();
      move_pending_ = false;
      return;
    case QEvent::MouseButtonRelease:
      if (mouse.button() != Qt::LeftButton) return;
      left_down_ = false;
      move_pending_ = false;
      return;
    default:
      if (!(mouse.buttons() & Qt::LeftButton)) {
        left_down_ = false;
        move_pending_ = false;
        return;
      }
      if (move_pending_ && past_drag_distance(press_global_, mouse.globalPosition())) start_move();
      return;
  }
}

bool WindowWidget::begin_move() {
  QWindow* handle = windowHandle();
  if (!handle) return false;
  // Elsewhere the window system's own move (a compositor checks the button itself).
  if (!X11SystemMove::available()) return handle->startSystemMove();
  // The page hears of the press only after the toolkit did; when the button is up again by now,
  // the press was a click.
  if (!left_down_) return true;
  move_pending_ = true;
  if (past_drag_distance(press_global_, QCursor::pos())) start_move();
  return true;
}

void WindowWidget::start_move() {
  move_pending_ = false;
  // The window manager holds the pointer from here on; the release goes to it.
  left_down_ = false;
  const double scale = devicePixelRatioF();
  const QPoint press(static_cast<int>(std::lround(press_global_.x() * scale)),
                     static_cast<int>(std::lround(press_global_.y() * scale)));
  if (!x11_move_) x11_move_ = new X11SystemMove(this);
  x11_move_->start(static_cast<std::uint32_t>(winId()), press);
}

QtWindow::QtWindow(std::string label, WindowWidget* widget) : label_(std::move(label)), widget_(widget) {}

// The widget belongs to the event loop and is released there (QtApp::release_windows); a
// handle dropped by a task on another thread must not take it down.
QtWindow::~QtWindow() = default;

void QtWindow::destroy_widget() {
  if (widget_) delete widget_.data();
}

WindowPage* QtWindow::page() const {
  if (!widget_) return nullptr;
  return qobject_cast<WindowPage*>(widget_->view()->page());
}

namespace {

Error gone() { return Error{"the window is gone"}; }

}  // namespace

Result<std::string> QtWindow::webview_url() {
  if (!widget_) return gone();
  return widget_->view()->url().toString(QUrl::FullyEncoded).toStdString();
}

Result<void> QtWindow::webview_navigate(const std::string& url) {
  if (!widget_) return gone();
  QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  if (!target.isValid()) return Error{"invalid URL: " + target.errorString().toStdString()};
  widget_->view()->load(target);
  return {};
}

Result<void> QtWindow::webview_set_zoom(double factor) {
  if (!widget_) return gone();
  // The engine clamps silently; a refused factor is an error the page should hear about.
  if (!(factor >= 0.25 && factor <= 5.0)) return Error{"zoom factor out of range"};
  widget_->view()->setZoomFactor(factor);
  return {};
}

void QtWindow::eval_in_webview(const std::string& script) {
  if (!widget_) return;
  widget_->view()->page()->runJavaScript(QString::fromStdString(script));
}

Result<void> QtWindow::begin_drag() {
  if (!widget_) return gone();
  if (!widget_->begin_move()) return Error{"the window manager refused the move"};
  return {};
}

Result<void> QtWindow::close_request() {
  if (!widget_) return gone();
  widget_->close();
  return {};
}

Result<void> QtWindow::minimize() {
  if (!widget_) return gone();
  widget_->showMinimized();
  return {};
}

Result<void> QtWindow::unminimize() {
  if (!widget_) return gone();
  if (widget_->isMinimized()) {
    widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
  }
  return {};
}

Result<void> QtWindow::maximize() {
  if (!widget_) return gone();
  widget_->setWindowState((widget_->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
  return {};
}

Result<void> QtWindow::unmaximize() {
  if (!widget_) return gone();
  widget_->setWindowState(widget_->windowState() & ~Qt::WindowMaximized);
  return {};
}

Result<void> QtWindow::show() {
  if (!widget_) return gone();
  widget_->show();
  return {};
}

Result<void> QtWindow::hide() {
  if (!widget_) return gone();
  widget_->hide();
  return {};
}

Result<void> QtWindow::set_focus() {
  if (!widget_) return gone();
  widget_->raise();
  widget_->activateWindow();
  widget_->view()->setFocus();
  // The toolkit's activation is a program's own request, which a window manager with
  // focus-stealing prevention may turn into a mere attention mark.
  widget_->request_user_activation();
  return {};
}

Result<bool> QtWindow::is_maximized() {
  if (!widget_) return gone();
  return widget_->isMaximized();
}

Result<bool> QtWindow::is_focused() {
  if (!widget_) return gone();
  return widget_->isActiveWindow();
}

Result<bool> QtWindow::is_minimized() {
  if (!widget_) return gone();
  return widget_->isMinimized();
}

Result<bool> QtWindow::is_visible() {
  if (!widget_) return gone();
  return widget_->isVisible();
}

Result<void> QtWindow::set_overlay_icon(std::uint32_t count, const RgbaImage* image) {
  if (!widget_) return gone();
  return apply_unread_overlay(
      widget_,
      QString::fromUtf8(config::kIdentifier.data(), static_cast<qsizetype>(config::kIdentifier.size())),
      count, image);
}

}  // namespace palvorn::shell
