// The command table: every command the pages may call, with the items its body takes.
// See commands/dispatch.hpp for how to add one.

#include <string_view>
#include <vector>

#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/exit_gate.hpp"
#include "commands/invoke.hpp"
#include "commands/share_commands.hpp"
#include "commands/window_commands.hpp"
#include "ptt/push_to_talk.hpp"
#include "settings/settings.hpp"
#include "tray/unread.hpp"
#include "updates/cycle.hpp"
#include "updates/status.hpp"

namespace palvorn {
namespace {

struct CommandEntry {
  std::string_view name;
  void (*run)(InvokeCall call);
};

// app_zoom reads and saves the settings store, taken after `step`; setup registers it before any
// page can call.
constexpr CommandEntry kCommands[] = {
    {"app_zoom", sync<app_zoom, CallingWindow, I32<"step">, State<SettingsStore, "SettingsStore">>},
    {"app_reload", sync<app_reload, CallingWindow>},
    {"desktop_state",
     sync<desktop_state, AppArg, State<SettingsStore, "SettingsStore">, State<Updates, "Updates">>},
    {"set_autostart", sync<set_autostart, AppArg, Bool<"on">>},
    {"open_devtools", sync<open_devtools, CallingWindow>},
    {"window_control", sync<window_control, CallingWindow, Text<"action">>},
    {"set_minimize_to_tray", sync<set_minimize_to_tray, Bool<"on">, State<SettingsStore, "SettingsStore">>},
    {"set_unread", sync<set_unread, AppArg, U32<"count">>},
    // Blocks the event loop until the new hook thread reports (at most its start-up).
    {"set_push_to_talk", sync<set_push_to_talk, State<PushToTalk, "PushToTalk">, OptText<"code">>},
    {"show_notification",
     later<show_notification_command, AppArg, Text<"title">, Text<"body">, Text<"href">>},
    {"reveal_download", later<reveal_download_command, AppArg, State<Downloads, "Downloads">>},
    {"check_for_updates", sync<check_for_updates, State<UpdateCycle, "UpdateCycle">>},
    {"restart_to_update", sync<restart_to_update_command, State<UpdateCycle, "UpdateCycle">>},
    {"share_sources", task<share_sources_task>},
    {"share_start", task<share_start_task>},
    {"share_switch", task<share_switch_task>},
    {"share_stop", task<share_stop_task>},
};

}  // namespace

bool invoke_handler(InvokeCall call) {
  // Exact, byte-for-byte names: "APP_ZOOM" is not app_zoom.
  for (const auto& entry : kCommands) {
    if (entry.name == call.command) {
      ExitRunner during_exit = exit_begun(call.app) ? runner_during_exit(entry.name) : nullptr;
      (during_exit ? during_exit : entry.run)(std::move(call));
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> dispatched_command_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : kCommands) names.push_back(entry.name);
  return names;
}

}  // namespace palvorn
