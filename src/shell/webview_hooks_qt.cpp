#include "shell/webview_hooks_qt.hpp"

#include <QEvent>
#include <QRandomGenerator>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <optional>

#include "bridge/bridge.hpp"
#include "hooks/navigation.hpp"
#include "hooks/page_load.hpp"
#include "hooks/permission_request.hpp"
#include "hooks/window_events.hpp"
#include "shell/qt_window.hpp"
#include "site/url_rules.hpp"

namespace palvorn::shell {
namespace {

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// The window events the hooks act on: focus changes, and resizes and state changes (the
// maximized state). Close requests come through the widget's close hook.
class WindowEventForwarder final : public QObject {
 public:
  WindowEventForwarder(AppHandle app, std::weak_ptr<QtWindow> window, QObject* parent)
      : QObject(parent), app_(std::move(app)), window_(std::move(window)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    std::optional<WindowEventKind> kind;
    switch (event->type()) {
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        kind = WindowEventKind::focus_changed;
        break;
      case QEvent::Resize:
      case QEvent::WindowStateChange:
        kind = WindowEventKind::resized;
        break;
      default:
        break;
    }
    if (kind) {
      if (auto window = window_.lock()) (void)on_window_event(app_, *window, *kind);
    }
    return false;
  }

 private:
  AppHandle app_;
  std::weak_ptr<QtWindow> window_;
};

// The engine's feature requests answered by the permission hook. The engine has no prompt of
// its own to fall back on, so a "default" answer refuses.
void answer_permission(const AppHandle& app, QtWindow& window, WindowPage* page, const QUrl& origin,
                       QWebEnginePage::Feature feature) {
  const PermissionKind kind = permission_kind_for(static_cast<WebFeature>(feature));
  const PermissionAnswer answer = on_permission_request(app, window, kind);
  page->setFeaturePermission(origin, feature,
                             answer == PermissionAnswer::allow ? QWebEnginePage::PermissionGrantedByUser
                                                               : QWebEnginePage::PermissionDeniedByUser);
}

}  // namespace

void attach_webview_hooks(const AppHandle& app, const std::shared_ptr<QtWindow>& window, WindowPage* page) {
  std::weak_ptr<QtWindow> weak = window;

  page->set_navigation_hook([app](const QUrl& url, QWebEnginePage::NavigationType, bool main_frame) {
    // Frames load what their page asks for; they never reach the bridge.
    if (!main_frame) return true;
    return on_navigation(app, url_text(url));
  });
  // The engine commits some documents in the main frame without asking the navigation hook (a
  // blank page that a frame of another origin asked for, say). When one of another origin shows,
  // the window goes back to the last page of the site it showed, so the user is never left on a
  // page that is not the site's.
  auto last_shown = std::make_shared<QUrl>(QUrl(QString::fromStdString(start_url().href())));
  QObject::connect(page, &QWebEnginePage::urlChanged, page, [page, last_shown](const QUrl& url) {
    if (url.isEmpty()) return;
    if (of_site_or_local_origin(url_text(url))) {
      *last_shown = url;
      return;
    }
    page->load(*last_shown);
  });
  QObject::connect(page, &QWebEnginePage::newWindowRequested, page,
                   [app](QWebEngineNewWindowRequest& request) {
                     // Never opened in a window of its own: left unanswered, the request is refused. One that
                     // no click or key press started (a script of any frame, one of another origin among
                     // them) is dropped: it may neither replace the page nor start the user's browser.
                     if (!request.isUserInitiated()) return;
                     on_new_window(app, url_text(request.requestedUrl()));
                   });
  // A page load counts once the old page is gone: when the new document commits, which the
  // engine reports nowhere (its load starts are also reported for refused navigations and for
  // downloads, and its load may never end), so each new document announces itself; or when a
  // failed load sends the window to the offline page. A failure that keeps the page is none.
  const QString marker = QStringLiteral("palvorn-document:%1")
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  QWebEngineScript announce;
  announce.setName(QStringLiteral("document"));
  announce.setSourceCode(QString::fromStdString(document_announcement_script(marker.toStdString())));
  announce.setInjectionPoint(QWebEngineScript::DocumentCreation);
  announce.setWorldId(QWebEngineScript::MainWorld);
  announce.setRunsOnSubFrames(false);
  page->scripts().insert(announce);
  page->set_console_hook([app, weak, marker](const QString& message) {
    if (message != marker) return false;
    if (auto w = weak.lock()) on_page_load(app, *w, PageLoad::started);
    return true;
  });
  QObject::connect(
      page, &QWebEnginePage::loadingChanged, page, [app, weak, page](const QWebEngineLoadingInfo& info) {
        // The engine reports the failed load while the page it kept is still its URL.
        if (!replaced_by_failed_load(static_cast<WebLoadStatus>(info.status()),
                                     static_cast<WebErrorDomain>(info.errorDomain()), info.errorCode(),
                                     url_text(info.url()), url_text(page->url())))
          return;
        if (auto w = weak.lock()) on_page_load(app, *w, PageLoad::started);
      });
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [app, weak](bool) {
    if (auto w = weak.lock()) on_page_load(app, *w, PageLoad::finished);
  });
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [app, weak, page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     if (auto w = weak.lock()) answer_permission(app, *w, page, origin, feature);
                   });

  WindowWidget* widget = window->widget();
  widget->installEventFilter(new WindowEventForwarder(app, weak, widget));
  widget->close_hook = [app, weak] {
    auto w = weak.lock();
    if (!w) return false;
    if (on_window_event(app, *w, WindowEventKind::close_requested)) return true;
    // The close goes ahead: with the client's one window gone, the program ends.
    app->exit(0);
    return false;
  };
}

void watch_load_completion(const AppHandle& app, const std::shared_ptr<QtWindow>& window, WindowPage* page,
                           std::string start_url) {
  std::weak_ptr<QtWindow> weak = window;
  QObject::connect(
      page, &QWebEnginePage::loadingChanged, page,
      [app, weak, page, start_url = std::move(start_url)](const QWebEngineLoadingInfo& info) {
        auto completion = load_completion(static_cast<WebLoadStatus>(info.status()),
                                          static_cast<WebErrorDomain>(info.errorDomain()), info.errorCode());
        auto w = weak.lock();
        if (!completion || !w) return;
        // The engine reports the failed load while the page it kept is still its URL.
        if (load_failed(*completion) && failure_left_app_page(url_text(info.url()), url_text(page->url()))) {
          emit_desktop_event(app, "download", nlohmann::json{{"name", nullptr}, {"ok", false}});
          return;
        }
        (void)on_navigation_completed(site_page_rules(), start_url, *w, *completion, url_text(info.url()));
      });
}

}  // namespace palvorn::shell
