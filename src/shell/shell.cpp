#include "shell/shell.hpp"

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/app_main.hpp"
#include "main/config.hpp"
#include "main/paths.hpp"
#include "main/permissions.hpp"
#include "main/setup.hpp"
#include "main/url_rules.hpp"
#include "palvorn_assets.hpp"
#include "shell/invoke_bridge.hpp"
#include "shell/key_repeat.hpp"
#include "shell/local_scheme.hpp"
#include "shell/qt_app.hpp"
#include "shell/qt_window.hpp"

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

class QtSetupShell final : public SetupShell {
 public:
  QtSetupShell(std::shared_ptr<QtApp> app, Context& context, QWebEngineProfile* profile)
      : app_(std::move(app)), context_(context), profile_(profile) {}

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

  Result<void> configure_webview(Window&, const std::string&) override {
    // The native adjustments (error page, navigation-completed handling) come with the web-view
    // hooks; until then there is nothing to deliver, which the setup step tolerates.
    return Error{"web view configuration is not available"};
  }

 private:
  std::shared_ptr<QtApp> app_;
  Context& context_;
  QWebEngineProfile* profile_;
};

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
  QApplication::setApplicationName(
      QString::fromUtf8(config::kProductName.data(), static_cast<qsizetype>(config::kProductName.size())));
  KeyRepeatFilter key_repeat;
  qt_app.installEventFilter(&key_repeat);

  auto* profile = new QWebEngineProfile(QStringLiteral("default"));
  profile->setPersistentStoragePath(QString::fromStdString((*data_folder / "storage").string()));
  profile->setCachePath(QString::fromStdString((*data_folder / "cache").string()));
  auto* scheme_handler = new LocalSchemeHandler(*context.assets, profile);
  profile->installUrlSchemeHandler(
      QByteArray(kLocalScheme.data(), static_cast<qsizetype>(kLocalScheme.size())), scheme_handler);

  QtSetupShell setup_shell(app, context, profile);
  QTimer::singleShot(0, [&] {
    if (auto ready = setup_app(app, setup_shell, args); !ready)
      fatal("Failed to setup app: " + ready.error());
  });

  const int code = QApplication::exec();

  on_run_event(app, RunEvent::Exit);

  // Exit clean-up: windows (and their pages) go before the profile they use.
  app->release_windows();
  delete profile;
  return code;
}

}  // namespace palvorn::shell
