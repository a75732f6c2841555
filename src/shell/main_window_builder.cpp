#include "shell/main_window_builder.hpp"

#include <malloc.h>
#include <unistd.h>

#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "core/main_window.hpp"
#include "core/webview_process.hpp"
#include "share/share.hpp"
#include "shell/invoke_bridge.hpp"
#include "shell/placement_qt.hpp"
#include "shell/qt_app.hpp"
#include "shell/qt_window.hpp"
#include "shell/tray_qt.hpp"
#include "shell/webview_hooks_qt.hpp"
#include "updates/cycle.hpp"

namespace palvorn::shell {
namespace {

QWebEngineScript init_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

MainWindowBuilder::MainWindowBuilder(std::shared_ptr<QtApp> app, ShellContext& context, QWebEngineProfile* profile,
                                     QtPlacementStore& placement)
    : app_(std::move(app)), context_(context), profile_(profile), placement_(placement) {}

Result<void> MainWindowBuilder::add_runtime_grant(const Grant& grant) {
  return context_.permissions.add_grant(grant);
}

Result<void> MainWindowBuilder::build_main_window(const MainWindowSpec& spec) {
  const QUrl url(QString::fromStdString(spec.url), QUrl::StrictMode);
  if (!url.isValid()) return Error{"invalid window URL: " + url.errorString().toStdString()};

  profile_->setHttpUserAgent(QString::fromStdString(spec.user_agent));

  auto* widget = new WindowWidget(spec);
  auto* page = new WindowPage(profile_, widget->view());
  page->setBackgroundColor(QColor(spec.background.r, spec.background.g, spec.background.b, spec.background.a));
  widget->view()->setPage(page);

  // The frames a page draws while loading (the loading page's spinner above all) are large blocks
  // that the allocator keeps once freed: about a hundred MiB. A finished load gives them back.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [] { malloc_trim(0); });

  auto window = std::make_shared<QtWindow>(spec.label, widget);
  // Before the first show, so the window appears where it was left.
  placement_.track(spec.label, widget);
  attach_webview_hooks(app_, window, page);

  // The bridge and the scripts are in place before the first document is created.
  const PermissionTable& table = context_.permissions;
  auto* bridge = new InvokeBridge(app_, window, page,
                                  [&table](std::string_view label, std::string_view page_url,
                                           std::string_view command) { return table.check(command, label, page_url); });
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

Result<void> MainWindowBuilder::configure_webview(Window& target, const std::string& start_url) {
  auto window = app_->qt_window(target.label());
  WindowPage* page = window ? window->page() : nullptr;
  if (!page) return Error{"the window has no web view"};
  // A failed load shows an empty page, which the completion handler then replaces.
  page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  // The engine plays the page's sound from this process.
  if (auto process = app_->states().lookup<WebViewProcess>())
    process->store_webview_browser_pid(static_cast<std::uint32_t>(::getpid()));
  watch_load_completion(app_, window, page, start_url);
  return {};
}

Result<void> MainWindowBuilder::build_tray() {
  TrayActions actions;
  actions.show_main_window = [](const AppHandle& a) { show_main_window(a); };
  actions.stop_share_in_background = [](const AppHandle& a, std::string reason) {
    // The tray's one stop reason; a static text, as the background stop keeps it.
    (void)reason;
    stop_share_in_background(a, "tray");
  };
  actions.restart_to_update = [](const AppHandle& a) -> Result<void> {
    auto cycle = a->states().lookup<UpdateCycle>();
    if (!cycle) return Error{"no_update"};
    return restart_to_update(cycle);
  };
  auto tray = create_main_tray(app_, std::move(actions));
  if (!tray) return Error{tray.error()};
  app_->set_main_tray(std::move(tray).value());
  return {};
}

}  // namespace palvorn::shell
