#pragma once
// The window "main" on Qt: a frameless top-level widget holding one web view.

#include <QEvent>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "shell/system_move_x11.hpp"
#include "startup/setup.hpp"

class QMouseEvent;
class QWebEngineProfile;

namespace palvorn::shell {

// The page of a window: refuses file: navigations (a file dropped on the window must reach
// the page as drag and drop, never replace it) and asks the navigation hook about the rest.
// The page's console stays in the page: its lines can carry message texts or personal data, so
// they reach the client's standard error only when PALVORN_DEBUG_PAGE is set (and not "0").
class WindowPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using NavigationHook = std::function<bool(const QUrl& url, NavigationType type, bool main_frame)>;

  WindowPage(QWebEngineProfile* profile, QObject* parent);
  void set_navigation_hook(NavigationHook hook) { navigation_hook_ = std::move(hook); }
  // Sees each console message of the page first; true takes it.
  using ConsoleHook = std::function<bool(const QString& message)>;
  void set_console_hook(ConsoleHook hook) { console_hook_ = std::move(hook); }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  NavigationHook navigation_hook_;
  ConsoleHook console_hook_;
  bool show_console_;
};

// The top-level widget. Without a system frame it offers its own resize edges.
class WindowWidget final : public QWidget {
  Q_OBJECT
 public:
  explicit WindowWidget(const MainWindowSpec& spec);

  QWebEngineView* view() const { return view_; }

  // Called on a user's or the program's close; returns true to keep the window open.
  std::function<bool()> close_hook;

  // Raises and focuses the window as the user's own request, once it is mapped; see
  // x11::request_user_activation. Only X11 sessions need (and allow) this.
  void request_user_activation();

  // The page asked to move the window with the pointer (a press on its title bar). The move
  // begins once the pointer travels with the left button still down: a click leaves the window
  // where it is. False when the window system offers no move.
  bool begin_move();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Qt::Edges edges_at(const QPoint& pos) const;
  void show_resize_cursor(Qt::Edges edges);
  void track_left_button(QEvent::Type type, const QMouseEvent& mouse);
  void start_move();
  QWebEngineView* view_;
  // The left button as this window last saw it, and where (global, logical pixels) it went down.
  bool left_down_ = false;
  QPointF press_global_;
  bool move_pending_ = false;
  X11SystemMove* x11_move_ = nullptr;
  bool resize_edges_ = false;
  bool cursor_overridden_ = false;
  bool activation_pending_ = false;
  bool watching_expose_ = false;
};

class QtWindow final : public Window {
 public:
  QtWindow(std::string label, WindowWidget* widget);
  ~QtWindow() override;

  std::string label() const override { return label_; }

  Result<std::string> webview_url() override;
  Result<void> webview_navigate(const std::string& url) override;
  Result<void> webview_set_zoom(double factor) override;
  void eval_in_webview(const std::string& script) override;

  Result<void> begin_drag() override;
  Result<void> close_request() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;

  Result<bool> is_maximized() override;
  Result<bool> is_focused() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;

  // The count on the launcher entry and the badge drawn onto the window icon.
  Result<void> set_overlay_icon(std::uint32_t count, const RgbaImage* image) override;

  WindowWidget* widget() const { return widget_; }
  // Event-loop thread only.
  void destroy_widget();
  WindowPage* page() const;

 private:
  std::string label_;
  QPointer<WindowWidget> widget_;
};

}  // namespace palvorn::shell
