#pragma once
// The commands that act on the main window, its web view and the two user switches:
// app_zoom, window_control, app_reload, open_devtools, desktop_state, set_minimize_to_tray
// and set_autostart. All run on the event-loop thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "core/app.hpp"

namespace palvorn {

class SettingsStore;
class Updates;

// The only factors app_zoom ever stores, ascending.
inline constexpr std::array<double, 11> kZoomLevels = {0.5, 0.67, 0.75, 0.8,  0.9, 1.0,
                                                       1.1, 1.25, 1.5,  1.75, 2.0};
inline constexpr double kZoomTolerance = 0.001;

// The factor one step away from `current`: step 0 resets to 1.0, any positive step moves one
// level up (2.0 when none is above), any negative one level down (0.5 when none is below).
double next_zoom_level(double current, std::int32_t step);

Answer app_zoom(std::shared_ptr<Window> window, std::int32_t step, std::shared_ptr<SettingsStore> settings);
Answer window_control(std::shared_ptr<Window> window, std::string action);
Answer app_reload(std::shared_ptr<Window> window);
Answer open_devtools(std::shared_ptr<Window> window);
Answer desktop_state(AppHandle app, std::shared_ptr<SettingsStore> settings,
                     std::shared_ptr<Updates> updates);
Answer set_minimize_to_tray(bool on, std::shared_ptr<SettingsStore> settings);
Answer set_autostart(AppHandle app, bool on);

}  // namespace palvorn
