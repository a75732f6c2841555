#include "commands/exit_gate.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "updates/cycle.hpp"
#include "updates/status.hpp"

namespace palvorn {
namespace {

struct ExitGate {
  std::atomic<bool> begun{false};
};

void refuse_quitting(InvokeCall call) { answer(call, Error{std::string(kQuittingText)}); }

// show_notification never rejects but for its arguments: taken as usual, then nothing is shown.
Answer notification_not_shown(AppHandle, std::string, std::string, std::string) { return answer_bool(false); }

// check_for_updates never rejects: the status as it stands, without starting a check.
Answer update_status_without_check(std::shared_ptr<UpdateCycle> cycle) {
  return update_status_text(update_status_snapshot(*cycle->updates));
}

struct ExitRule {
  std::string_view command;
  ExitRunner run;
};

// Commands that start threads, connections or tasks of their own, and those answered plainly.
// Their items are the ones of the dispatcher's table, so an argument error reads the same.
constexpr ExitRule kDuringExit[] = {
    {"share_sources", refuse_quitting},
    {"share_start", refuse_quitting},
    {"share_switch", refuse_quitting},
    {"restart_to_update", refuse_quitting},
    {"set_push_to_talk", refuse_quitting},
    {"open_devtools", refuse_quitting},
    {"reveal_download", refuse_quitting},
    {"show_notification", sync<notification_not_shown, AppArg, Text<"title">, Text<"body">, Text<"href">>},
    {"check_for_updates", sync<update_status_without_check, State<UpdateCycle, "UpdateCycle">>},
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

ExitRunner runner_during_exit(std::string_view command) {
  for (const auto& rule : kDuringExit)
    if (rule.command == command) return rule.run;
  return nullptr;
}

}  // namespace palvorn
