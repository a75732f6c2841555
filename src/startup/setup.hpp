#pragma once
// The setup step: from a built shell to the window "main" on screen. The rules live here;
// the shell adapter supplies the window through SetupShell.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/autostart.hpp"
#include "core/app.hpp"
#include "config/permissions.hpp"
#include "settings/settings.hpp"
#include "util/result.hpp"

namespace palvorn {

// The desktop browser text the site expects, followed by the product and platform.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36 Edg/141.0.0.0";

std::string user_agent(std::string_view version);

// Whether the window starts visible: hidden only when launched with "--autostart" while
// minimize-to-tray is on.
bool starts_visible(const std::vector<std::string>& args, bool minimize_to_tray);

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Everything the shell needs to build the window "main" and its web view.
struct MainWindowSpec {
  std::string label = "main";
  std::string title = "Palvorn";
  std::string url;                 // the loading page, which then opens the site
  int width = 1280, height = 800;  // logical pixels
  int min_width = 940, min_height = 500;
  bool visible = true;
  bool centered = true;
  bool decorations = false;  // the pages draw their own title bar
  bool resizable = true;
  Rgba background{16, 19, 21, 255};  // window and web view, as the loading page
  std::string user_agent;
  std::vector<std::string> init_scripts;  // main frame only, at document creation, in order
};

// The shell operations the setup step drives, in its order.
class SetupShell {
 public:
  virtual ~SetupShell() = default;
  // Adds the run-time command grant to the shell's permission table.
  virtual Result<void> add_runtime_grant(const Grant& grant) = 0;
  virtual Result<void> build_main_window(const MainWindowSpec& spec) = 0;
  // Native adjustments of the created web view; a failure is ignored by the caller.
  virtual Result<void> configure_webview(Window& window, const std::string& start_url) = 0;
  // The tray icon "main" with its plain image, tooltip and menu; an error ends the setup step.
  virtual Result<void> build_tray() = 0;
};

// The window spec for these launch arguments and settings; `share` tells the page whether
// screens and windows can be captured natively.
MainWindowSpec main_window_spec(const std::vector<std::string>& args, const Settings& settings, bool share);

// Runs once on the event-loop thread when the loop is ready. An error ends the program. A hidden
// start becomes a minimized window once the tray host (TrayHost) says there is no tray.
Result<void> setup_app(const AppHandle& app, SetupShell& shell, const std::vector<std::string>& args);

}  // namespace palvorn
