/*
 * Binds the hooks to the client's URL rules, settings, share and page events through function
 * objects. URLs arrive as text and are parsed on each call; text that does not parse is neither an
 * app page nor a local page. The settings store is also looked up on each call, so a changed
 * setting counts without binding again.
 */
#include "main/app_main.hpp"
#include "main/bridge.hpp"
#include "main/hooks.hpp"
#include "main/setup.hpp"
#include "main/url_rules.hpp"
#include "settings/settings.hpp"

namespace palvorn {

HookServices hook_services(const AppHandle& app,
                           std::function<void(const std::string&)> open_with_default_handler) {
  // Weak, so that services stored inside the App form no ownership cycle; once the App is gone,
  // minimize_to_tray answers with the default setting.
  std::weak_ptr<App> weak = app;
  HookServices s;
  s.is_app_page = [](std::string_view url) {
    auto parsed = Url::parse(url);
    return parsed && is_app_page(*parsed);
  };
  s.is_local_page = [](std::string_view url) {
    auto parsed = Url::parse(url);
    return parsed && is_local_page(*parsed);
  };
  s.splash_url = [](std::string_view target, bool offline) { return splash_url(target, offline).href(); };
  s.open_with_default_handler = std::move(open_with_default_handler);
  s.minimize_to_tray = [weak] {
    auto a = weak.lock();
    auto store = a ? a->states().lookup<SettingsStore>() : nullptr;
    return store ? store->get().minimize_to_tray : Settings{}.minimize_to_tray;
  };
  s.apply_saved_zoom = [](const AppHandle& a, Window& window) {
    if (auto store = a->states().lookup<SettingsStore>()) apply_saved_zoom(window, *store);
  };
  s.stop_share_in_background = [](const AppHandle& a, std::string reason) {
    stop_share_in_background(a, reason);
  };
  s.window_capture_supported = [] { return window_capture_supported(); };
  s.emit_desktop_event = [](const AppHandle& a, std::string kind, nlohmann::json data) {
    emit_desktop_event(a, std::move(kind), std::move(data));
  };
  return s;
}

}  // namespace palvorn
