#pragma once
// Start-up pieces that do not depend on the toolkit: the state objects, the configuration
// thread, the exit-time share stop and the routines that bring the main window back.

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/main_window.hpp"
#include "util/fatal.hpp"

namespace palvorn {

// The run events the shell reports. Only Exit is acted on.
enum class RunEvent {
  Ready,
  ExitRequested,
  Exit,
  WindowEvent,
  WebviewEvent,
  MenuEvent,
  TrayEvent,
  Resumed,
  MainEventsCleared
};

// Registers Updates, Share and Downloads, in that order, with their initial values.
void register_state_objects(App& app);

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Runs `body` on a new thread with an 8 MiB stack and waits for it. When the thread cannot be
// started the process ends with "unable to create thread with 8MiB stack: <system error>".
void run_on_config_thread(const std::function<void()>& body);

void on_run_event(const AppHandle& app, RunEvent event);
// Blocks the calling (main) thread until the share has stopped with "quit".
void stop_share_on_exit(const AppHandle& app);
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace palvorn
