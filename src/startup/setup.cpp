#include "startup/setup.hpp"

#include <cmath>

#include "bridge/bridge.hpp"
#include "share/video.hpp"
#include "updates/cycle.hpp"
#include "config/config.hpp"
#include "core/tray.hpp"
#include "site/url_rules.hpp"

namespace palvorn {

std::string user_agent(std::string_view version) {
  std::string ua(kBrowserUserAgent);
  ua += " Palvorn/";
  ua += version;
  ua += " (";
  ua += kPlatformName;
  ua += ")";
  return ua;
}

bool starts_visible(const std::vector<std::string>& args, bool minimize_to_tray) {
  for (const auto& arg : args) {
    if (arg == kAutostartArg) return !minimize_to_tray;
  }
  return true;
}

MainWindowSpec main_window_spec(const std::vector<std::string>& args, const Settings& settings, bool share) {
  MainWindowSpec spec;
  spec.url = splash_url(start_url().href(), false).href();
  spec.visible = starts_visible(args, settings.minimize_to_tray);
  spec.user_agent = user_agent(config::kVersion);
  spec.init_scripts = {desktop_object_script(share), shortcut_script(false)};
  return spec;
}

namespace {

// A hidden window without a tray icon could not be brought back: once the tray host says there
// is none, the hidden window "main" is shown minimized. Until then it stays hidden, and the start
// goes on without waiting.
void keep_hidden_window_reachable(const AppHandle& app) {
  auto host = app->states().lookup<TrayHost>();
  if (!host) return;
  std::weak_ptr<App> weak = app;
  host->when_known([weak](bool present) {
    auto a = weak.lock();
    if (present || !a) return;
    auto window = a->find_window("main");
    // Shown meanwhile (a second start, a click on the tray icon): it stays as it is.
    if (!window || window->is_visible().value_or(true)) return;
    (void)window->minimize();
  });
}

}  // namespace

Result<void> setup_app(const AppHandle& app, SetupShell& shell, const std::vector<std::string>& args) {
  auto settings = load_settings(*app);

  if (auto granted = shell.add_runtime_grant(runtime_grant()); !granted) return Error{granted.error()};

  // The page's `share` is true only where native capture really works in this session.
  auto capture = app->states().lookup<share::CapturePort>();
  const MainWindowSpec spec = main_window_spec(args, settings->get(), capture && capture->supported());
  if (auto built = shell.build_main_window(spec); !built) return Error{built.error()};
  if (!spec.visible) keep_hidden_window_reachable(app);

  if (auto window = app->find_window("main")) {
    apply_saved_zoom(*window, *settings);
    (void)shell.configure_webview(*window, start_url().href());
  }

  if (auto tray = shell.build_tray(); !tray) return Error{tray.error()};

  // The update thread lives as long as the process: it is never joined, the process ends
  // around it.
  if (auto cycle = app->states().lookup<UpdateCycle>()) (void)new UpdateThread(cycle);
  return {};
}

}  // namespace palvorn
