#pragma once
// The update cycle: checks (from the update thread or the page), the status the page sees, the
// pending update and its install. Start-up builds one `UpdateCycle` with the shell's collaborators
// and registers it beside `Updates`; the commands and the tray reach it from there.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "updates/install.hpp"
#include "updates/status.hpp"
#include "updates/updater.hpp"
#include "util/result.hpp"

namespace palvorn {

struct UpdateCycle {
  std::shared_ptr<Updates> updates;
  UpdaterSettings settings;
  // Sends a page event (kind, data); safe to call from any thread.
  std::function<void(std::string_view kind, const nlohmann::json& data)> emit_event;
  // Rebuilds the tray menu from the share and update state; safe to call from any thread.
  std::function<void()> refresh_tray_menu;
  // The shell's clean-up before exit; runs just before the installer starts.
  std::function<void()> cleanup_before_exit;
  // The program's arguments after its path, for the restart after the install.
  std::vector<std::string> app_args;
  std::shared_ptr<InstallerLauncher> launcher;
  // Ends the process at once with the code, without the shell's exit event.
  std::function<void(int)> exit_process;
};

// Stores the status, then sends it as the "update" event (members sorted).
void set_update_status(const UpdateCycle& cycle, UpdateStatus status);
bool has_pending_update(const Updates& updates);

// One check to its end. Skipped without a trace while an update is pending or another check runs.
rt::Task<void> run_update_check(std::shared_ptr<UpdateCycle> cycle);

inline constexpr const char* kInstallerChanged =
    "the downloaded installer changed on disk; the next check downloads it again";

// Installs the pending update: "no_update" when there is none, else the install's error text
// (the update is then pending again). An installer that no longer holds the verified bytes is
// dropped instead, with the error status `kInstallerChanged`, so the next check downloads it
// again. On success the process ends through `exit_process`.
Result<void> restart_to_update(const std::shared_ptr<UpdateCycle>& cycle);

// Command bodies for the dispatcher: {"check_for_updates", sync<check_for_updates, State<UpdateCycle, …>>}.
// The answer is the status text right after the check was spawned.
Result<std::string> check_for_updates(std::shared_ptr<UpdateCycle> cycle);
Result<std::string> restart_to_update_command(std::shared_ptr<UpdateCycle> cycle);

// The tray item "update": restart_to_update, its error written as "update failed: <text>".
void on_tray_update_item(const std::shared_ptr<UpdateCycle>& cycle);

// The update thread: it first sweeps the download folders that earlier runs left, then checks
// after `first_delay`, then one `period` after the end of each check. The client starts it once and lets it
// live as long as the process; tests stop it.
class UpdateThread {
 public:
  static constexpr std::chrono::seconds kFirstDelay{10};
  static constexpr std::chrono::seconds kPeriod{4 * 60 * 60};

  explicit UpdateThread(std::shared_ptr<UpdateCycle> cycle,
                        std::chrono::milliseconds first_delay = kFirstDelay,
                        std::chrono::milliseconds period = kPeriod);
  ~UpdateThread();
  UpdateThread(const UpdateThread&) = delete;
  UpdateThread& operator=(const UpdateThread&) = delete;

  // Wakes the thread from its sleep and waits for it; a running check is finished first.
  void stop();

 private:
  bool sleep(std::chrono::milliseconds d);  // false once stopped
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace palvorn
