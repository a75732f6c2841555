#include "commands/exit_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

namespace palvorn {
namespace {

struct ExitGate {
  std::atomic<bool> begun{false};
};

// Commands that start threads, connections or tasks of their own. The others (state, window
// controls, settings, the badge, share_stop) finish within the call and still answer.
constexpr std::array<std::string_view, 8> kStartsWork = {
    "share_sources",    "share_start",       "share_switch", "check_for_updates",
    "restart_to_update", "set_push_to_talk", "show_notification", "open_devtools",
};

}  // namespace

void begin_exit(const AppHandle& app) {
  app->states().register_state(std::make_shared<ExitGate>());
  if (auto gate = app->states().lookup<ExitGate>()) gate->begun.store(true);
}

bool exit_begun(const AppHandle& app) {
  auto gate = app->states().lookup<ExitGate>();
  return gate && gate->begun.load();
}

bool starts_work(std::string_view command) {
  return std::find(kStartsWork.begin(), kStartsWork.end(), command) != kStartsWork.end();
}

}  // namespace palvorn
