#include "shell/shell.hpp"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/app_main.hpp"
#include "main/config.hpp"
#include "main/hooks.hpp"
#include "main/paths.hpp"
#include "main/permissions.hpp"
#include "main/setup.hpp"
#include "main/url_rules.hpp"
#include "main/webview_pid.hpp"
#include "main/window_icon.hpp"
#include "palvorn_assets.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "shell/invoke_bridge.hpp"
#include "shell/key_repeat.hpp"
#include "shell/local_scheme.hpp"
#include "shell/placement_qt.hpp"
#include "shell/qt_app.hpp"
#include "shell/qt_window.hpp"
#include "shell/single_instance_qt.hpp"
#include "shell/tray_qt.hpp"

namespace palvorn::shell {
namespace {

// What the configuration thread builds: the permission table and the embedded assets.
struct Context {
  PermissionTable permissions;
  std::optional<AssetStore> assets;
};

QWebEngineScript init_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// The desktop's default handler (browser, mail program) for a link the client does not show.
void open_with_default_handler(const std::string& url) {
  (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

// The window events the hooks act on: focus changes, and resizes and state changes (the
// maximized state). Close requests come through the widget's close hook.
class WindowEventForwarder final : public QObject {
 public:
  WindowEventForwarder(AppHandle app, std::shared_ptr<const HookServices> services,
                       std::weak_ptr<QtWindow> window, QObject* parent)
      : QObject(parent), app_(std::move(app)), services_(std::move(services)), window_(std::move(window)) {}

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
      if (auto window = window_.lock()) (void)on_window_event(app_, *services_, *window, *kind);
    }
    return false;
  }

 private:
  AppHandle app_;
  std::shared_ptr<const HookServices> services_;
  std::weak_ptr<QtWindow> window_;
};

// The engine's feature requests answered by the permission hook. The engine has no prompt of
// its own to fall back on, so a "default" answer refuses.
void answer_permission(const HookServices& services, QtWindow& window, WindowPage* page, const QUrl& origin,
                       QWebEnginePage::Feature feature) {
  const PermissionKind kind = permission_kind_for(static_cast<WebFeature>(feature));
  const PermissionAnswer answer = on_permission_request(services, window, kind);
  page->setFeaturePermission(origin, feature,
                             answer == PermissionAnswer::allow ? QWebEnginePage::PermissionGrantedByUser
                                                               : QWebEnginePage::PermissionDeniedByUser);
}

class QtSetupShell final : public SetupShell {
 public:
  QtSetupShell(std::shared_ptr<QtApp> app, Context& context, QWebEngineProfile* profile,
               QtPlacementStore& placement)
      : app_(std::move(app)),
        context_(context),
        profile_(profile),
        placement_(placement),
        services_(std::make_shared<const HookServices>(hook_services(app_, &open_with_default_handler))) {}

  Result<void> add_runtime_grant(const Grant& grant) override {
    return context_.permissions.add_grant(grant);
  }

  Result<void> build_main_window(const MainWindowSpec& spec) override {
    const QUrl url(QString::fromStdString(spec.url), QUrl::StrictMode);
    if (!url.isValid()) return Error{"invalid window URL: " + url.errorString().toStdString()};

    profile_->setHttpUserAgent(QString::fromStdString(spec.user_agent));

    auto* widget = new WindowWidget(spec);
    auto* page = new WindowPage(profile_, widget->view());
    page->setBackgroundColor(
        QColor(spec.background.r, spec.background.g, spec.background.b, spec.background.a));
    widget->view()->setPage(page);

    auto window = std::make_shared<QtWindow>(spec.label, widget);
    // Before the first show, so the window appears where it was left.
    placement_.track(spec.label, widget);
    attach_hooks(window, page);

    // The bridge and the scripts are in place before the first document is created.
    const PermissionTable& table = context_.permissions;
    auto* bridge = new InvokeBridge(
        app_, window, page,
        [&table](std::string_view label, std::string_view page_url, std::string_view command) {
          return table.check(command, label, page_url);
        });
    auto* channel = new QWebChannel(page);
    bridge->setParent(channel);
    channel->registerObject(QString::fromLatin1(kInvokeObjectName), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    page->scripts().insert(init_script(QStringLiteral("invoke"), bridge->init_script()));
    int n = 0;
    for (const auto& source : spec.init_scripts) {
      page->scripts().insert(init_script(QStringLiteral("init-%1").arg(n++), QString::fromStdString(source)));
    }

    app_->add_window(window);
    widget->view()->load(url);
    if (spec.visible) widget->show();
    return {};
  }

  Result<void> configure_webview(Window& target, const std::string& start_url) override {
    auto window = app_->qt_window(target.label());
    WindowPage* page = window ? window->page() : nullptr;
    if (!page) return Error{"the window has no web view"};
    // A failed load shows an empty page, which the completion handler then replaces.
    page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // The engine plays the page's sound from this process.
    store_webview_browser_pid(static_cast<std::uint32_t>(::getpid()));
    std::weak_ptr<QtWindow> weak = window;
    auto services = services_;
    QObject::connect(page, &QWebEnginePage::loadingChanged, page,
                     [weak, services, start_url](const QWebEngineLoadingInfo& info) {
                       auto completion =
                           load_completion(static_cast<WebLoadStatus>(info.status()),
                                           static_cast<WebErrorDomain>(info.errorDomain()), info.errorCode());
                       auto w = weak.lock();
                       if (!completion || !w) return;
                       (void)on_navigation_completed(*services, start_url, *w, *completion,
                                                     url_text(info.url()));
                     });
    return {};
  }

  Result<void> build_tray() override {
    TrayActions actions;
    actions.show_main_window = [](const AppHandle& a) { show_main_window(a); };
    actions.stop_share_in_background = [](const AppHandle& a, std::string reason) {
      // The tray's one stop reason; a static text, as the background stop keeps it.
      (void)reason;
      stop_share_in_background(a, "tray");
    };
    // No update is ever pending until the update cycle exists, so the menu never offers this.
    actions.restart_to_update = [](const AppHandle&) -> Result<void> { return Error{"no_update"}; };
    auto tray = create_main_tray(app_, std::move(actions));
    if (!tray) return Error{tray.error()};
    app_->set_main_tray(std::move(tray).value());
    return {};
  }

 private:
  void attach_hooks(const std::shared_ptr<QtWindow>& window, WindowPage* page) {
    AppHandle app = app_;
    auto services = services_;
    std::weak_ptr<QtWindow> weak = window;

    page->set_navigation_hook([services](const QUrl& url, QWebEnginePage::NavigationType, bool main_frame) {
      // Frames load what their page asks for; they never reach the bridge.
      if (!main_frame) return true;
      return on_navigation(*services, url_text(url));
    });
    QObject::connect(page, &QWebEnginePage::newWindowRequested, page,
                     [app, services](QWebEngineNewWindowRequest& request) {
                       // Never opened in a window of its own: left unanswered, the request is refused.
                       on_new_window(app, *services, url_text(request.requestedUrl()));
                     });
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [app, services, weak] {
      if (auto w = weak.lock()) on_page_load(app, *services, *w, PageLoad::started);
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [app, services, weak](bool) {
      if (auto w = weak.lock()) on_page_load(app, *services, *w, PageLoad::finished);
    });
    QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                     [services, weak, page](const QUrl& origin, QWebEnginePage::Feature feature) {
                       if (auto w = weak.lock()) answer_permission(*services, *w, page, origin, feature);
                     });

    WindowWidget* widget = window->widget();
    widget->installEventFilter(new WindowEventForwarder(app, services, weak, widget));
    widget->close_hook = [app, services, weak] {
      auto w = weak.lock();
      if (!w) return false;
      if (on_window_event(app, *services, *w, WindowEventKind::close_requested)) return true;
      // The close goes ahead: with the client's one window gone, the program ends.
      app->exit(0);
      return false;
    };
  }

  std::shared_ptr<QtApp> app_;
  Context& context_;
  QWebEngineProfile* profile_;
  QtPlacementStore& placement_;
  std::shared_ptr<const HookServices> services_;
};

// The program's own icon as the default icon of its windows.
void set_default_window_icon() {
  auto icon = default_window_icon(app_icon_pngs(), 0, 0);
  if (!icon) return;
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(to_qimage(*icon))));
}

// Building the shell fails when no display can be reached; Qt would abort on its own.
std::optional<std::string> display_problem() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
    return std::nullopt;
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    return "no display to show the window on (DISPLAY is not set)";
  }
  return std::nullopt;
}

}  // namespace

int app_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // The builder's defaults: the local origin must be known to the engine before it starts.
  register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine's start-up report is not ours to print on stderr.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));

  auto app = std::make_shared<QtApp>();
  register_state_objects(*app);

  Context context;
  run_on_config_thread([&context] {
    context.permissions = PermissionTable::built_in();
    context.assets.emplace(embedded_assets::palvorn_assets());
  });

  if (auto problem = display_problem()) fatal("error while starting Palvorn: " + *problem);
  auto data_folder = webview_data_folder(config::kIdentifier);
  if (!data_folder)
    fatal("error while starting Palvorn: no folder for the web view's data (HOME is not set)");

  QApplication qt_app(argc, argv);
  QApplication::setApplicationName(qstring(config::kProductName));
  // The launcher entry the unread count is sent for.
  QGuiApplication::setDesktopFileName(qstring(config::kIdentifier));
  // Closing the window either hides it to the tray or ends the program through the exit path.
  QApplication::setQuitOnLastWindowClosed(false);

  // One process per user: a later start hands over before any window exists or the placement
  // file is read.
  SingleInstanceGuard guard;
  if (guard.acquire(config::kIdentifier, launch_arguments(argc, argv), current_directory(),
                    [app](const std::vector<std::string>& a, const std::string& cwd) {
                      on_second_instance(app, a, cwd);
                    }) == SingleInstanceGuard::Outcome::handed_over) {
    app->release_windows();
    return 0;
  }

  QtPlacementStore placement;
  placement.load(app->user_config_folder());

  if (auto autostart = session_autostart(config::kProductName)) app->states().register_state(autostart);
  (void)x11::install_x11_share_ports();
  set_default_window_icon();

  KeyRepeatFilter key_repeat;
  qt_app.installEventFilter(&key_repeat);

  auto* profile = new QWebEngineProfile(QStringLiteral("default"));
  profile->setPersistentStoragePath(QString::fromStdString((*data_folder / "storage").string()));
  profile->setCachePath(QString::fromStdString((*data_folder / "cache").string()));
  auto* scheme_handler = new LocalSchemeHandler(*context.assets, profile);
  profile->installUrlSchemeHandler(
      QByteArray(kLocalScheme.data(), static_cast<qsizetype>(kLocalScheme.size())), scheme_handler);

  QtSetupShell setup_shell(app, context, profile, placement);
  QTimer::singleShot(0, [&] {
    if (auto ready = setup_app(app, setup_shell, args); !ready)
      fatal("Failed to setup app: " + ready.error());
  });

  const int code = QApplication::exec();

  // The exit event: the guard goes first, so a start from now on becomes the running process;
  // then the placement file; then the share stops.
  guard.release();
  (void)placement.save(app->user_config_folder());
  on_run_event(app, RunEvent::Exit);

  // Exit clean-up: windows (and their pages) go before the profile they use.
  app->release_windows();
  delete profile;
  return code;
}

}  // namespace palvorn::shell
