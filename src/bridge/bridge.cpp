/*
 * Builds the JavaScript that gives a page its desktop object, keyboard shortcuts and desktop
 * events. The object and shortcut scripts are returned as text for the caller to install, while
 * emit_desktop_event also delivers its script to the main window. In the other direction,
 * shortcuts reach the program through window.__VELMORA_INVOKE__, looked up at each key press.
 */
#include "bridge/bridge.hpp"

#include "config/config.hpp"
#include "site/url_rules.hpp"
#include "url/url.hpp"

namespace palvorn {
namespace {

// The start URL goes inside single quotes; the page's own text never holds one.
std::string encode_apostrophes(std::string_view text) {
  // An apostrophe left as it is would end the script's string early: "/a'b" becomes "/a%27b".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "%27";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Only start_url is encoded here. The version and fallback_url go in unchanged, so callers must
// pass text that can stand between single quotes.
std::string desktop_object_script(const DesktopObjectParams& p) {
  std::string s;
  s += "window.__VELMORA_DESKTOP__ = Object.freeze({ platform: '";
  s += kPlatformName;
  s += "', version: '";
  s += p.version;
  s += "', bridge: 3, share: ";
  s += p.share ? "true" : "false";
  s += ", chrome: ";
  s += "'" + std::string(kPlatformName) + "'";
  s += ", appUrl: '";
  s += encode_apostrophes(p.start_url);
  s += "', fallbackUrl: ";
  // Without a fallback the bare word null is written, so the page sees JavaScript's null and not a
  // string.
  s += p.fallback_url ? "'" + *p.fallback_url + "'" : std::string("null");
  s += " });";
  return s;
}

std::string desktop_object_script(bool share) {
  DesktopObjectParams params;
  params.version = std::string(config::kVersion);
  params.share = share;
  params.start_url = start_url().href();
  // On other sites the field stays empty and the page gets fallbackUrl: null.
  if (is_production_site()) params.fallback_url = std::string(kBackupSiteUrl);
  return desktop_object_script(params);
}

std::string shortcut_script(bool devtools) {
  // Capture phase on window, installed before any page script: the listener sees each key
  // before the document, its elements and any window listener the page adds later.
  std::string s = R"JS((function () {
  var devtools = )JS";
  s += devtools ? "true" : "false";
  // A matched key is withheld from the page before its command runs, including repeats of a held
  // F5, which do nothing. Zooming in ignores Shift because "+" may need it, while reset requires
  // Shift to be up. A missing invoke function or a rejected promise is swallowed, so a shortcut
  // raises no error in the page.
  s += R"JS(;
  function call(command, args) {
    try {
      var p = window.__VELMORA_INVOKE__(command, args);
      if (p && typeof p.then === 'function') p.then(undefined, function () {});
    } catch (e) {}
  }
  window.addEventListener('keydown', function (e) {
    var key = e.key, code = e.code;
    var mod = e.ctrlKey || e.metaKey;
    var run;
    if (key === 'F5' || (mod && !e.altKey && (key === 'r' || key === 'R'))) {
      run = e.repeat ? function () {} : function () { call('app_reload', {}); };
    } else if (mod && !e.altKey && (key === '=' || key === '+' || code === 'NumpadAdd')) {
      run = function () { call('app_zoom', { step: 1 }); };
    } else if (mod && !e.altKey && (key === '-' || key === '_' || code === 'NumpadSubtract')) {
      run = function () { call('app_zoom', { step: -1 }); };
    } else if (mod && !e.altKey && !e.shiftKey && (key === '0' || code === 'Numpad0')) {
      run = function () { call('app_zoom', { step: 0 }); };
    } else if (devtools && mod && e.shiftKey && (key === 'I' || key === 'i')) {
      run = function () { call('open_devtools', {}); };
    } else {
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    run();
  }, true);
})();)JS";
  return s;
}

std::string desktop_event_script(std::string_view kind, const nlohmann::json& data) {
  // Both kind and data pass through the JSON writer, which escapes quotes and backslashes, so the
  // text can stand in the script as an object literal.
  nlohmann::json detail = nlohmann::json::object();
  detail["data"] = data;
  detail["kind"] = std::string(kind);
  // Invalid UTF-8 in a text must not lose the whole event; it is replaced, not thrown.
  std::string text = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent('velmora:desktop', { detail: " + text + " }))";
}

void emit_desktop_event(const AppHandle& app, std::string kind, nlohmann::json data) {
  if (!app) return;
  // The task owns its copies of kind and data, so it does not depend on the caller's arguments
  // when it runs.
  app->run_on_main([app, kind = std::move(kind), data = std::move(data)] {
    auto window = app->find_window("main");
    if (!window) return;
    auto url_text = window->webview_url();
    if (!url_text) return;
    auto url = Url::parse(url_text.value());
    // The address is checked inside the task, just before the script is evaluated, so a window
    // that has since moved to another site does not receive the data. The event is then dropped
    // silently, as it is when there is no window or readable address.
    if (!url || !is_app_page(*url)) return;
    window->eval_in_webview(desktop_event_script(kind, data));
  });
}

}  // namespace palvorn
