#include "updates/cycle.hpp"

#include <iostream>

#include "updates/pending.hpp"
#include "updates/progress.hpp"
#include "updates/signature.hpp"

namespace palvorn {
namespace {

// The outcome of steps 4 to 8 of a check.
struct CheckOutcome {
  enum { up_to_date, failed, verified } kind;
  std::string error;
  std::shared_ptr<PendingUpdate> update;
};

CheckOutcome fetch_verified_update(const UpdateCycle& cycle) {
  auto updater = updater_build(cycle.settings);
  if (!updater) return {CheckOutcome::failed, updater.error(), nullptr};
  auto found = updater_check(updater.value());
  if (!found) return {CheckOutcome::failed, found.error(), nullptr};
  if (!found.value()) return {CheckOutcome::up_to_date, {}, nullptr};
  const UpdateRelease& release = *found.value();

  set_update_status(cycle, UpdateDownloading{release.version, std::nullopt});
  std::optional<DownloadProgress> progress;
  auto installer =
      download_release(updater.value(), release, [&](std::optional<std::uint64_t> length, std::uint64_t n) {
        if (!progress) progress.emplace(length);
        if (auto percent = progress->add_chunk(n))
          set_update_status(cycle, UpdateDownloading{release.version, percent});
      });
  if (!installer) return {CheckOutcome::failed, installer.error(), nullptr};
  // Through the descriptor the install uses later: what is verified is what is installed.
  auto verified = verify_update_signature_fd(installer.value()->fd(), release.signature,
                                             cycle.settings.pubkey, release.version);
  if (!verified) return {CheckOutcome::failed, verified.error(), nullptr};
  installer.value()->set_verified(verified.value());

  auto update = std::make_shared<PendingUpdate>();
  update->release = release;
  update->install_mode = cycle.settings.install_mode;
  update->installer_args = cycle.settings.installer_args;
  update->relaunch = true;
  update->app_args = cycle.app_args;
  update->cleanup = cycle.cleanup_before_exit;
  update->installer = std::move(installer).value();
  return {CheckOutcome::verified, {}, std::move(update)};
}

}  // namespace

void set_update_status(const UpdateCycle& cycle, UpdateStatus status) {
  cycle.updates->store_status(status);
  nlohmann::json data;
  try {
    data = update_status_to_json(status);
  } catch (...) {
    data = nullptr;
  }
  if (cycle.emit_event) cycle.emit_event("update", data);
}

bool has_pending_update(const Updates& updates) { return updates.has_pending(); }

namespace {

rt::Task<void> run_update_check_body(std::shared_ptr<UpdateCycle> cycle) {
  Updates& updates = *cycle->updates;
  if (has_pending_update(updates)) co_return;
  if (updates.checking.exchange(true, std::memory_order_seq_cst)) co_return;

  set_update_status(*cycle, UpdateChecking{});
  // The network and the signature check block; they run on the blocking pool.
  // Hop over to the blocking pool and back by posting, rather than through a lambda handed to a
  // coroutine: GCC 12 mishandles the lifetime of such temporaries in a co_await expression.
  co_await boost::asio::post(rt::blocking(), boost::asio::use_awaitable);
  CheckOutcome outcome;
  try {
    outcome = fetch_verified_update(*cycle);
  } catch (const std::exception& e) {
    outcome = {CheckOutcome::failed, e.what(), nullptr};
  }
  co_await boost::asio::post(rt::workers(), boost::asio::use_awaitable);

  updates.checking.store(false, std::memory_order_seq_cst);
  switch (outcome.kind) {
    case CheckOutcome::up_to_date:
      set_update_status(*cycle, UpdateUpToDate{});
      break;
    case CheckOutcome::failed:
      set_update_status(*cycle, UpdateError{outcome.error});
      break;
    case CheckOutcome::verified: {
      UpdateReady ready{outcome.update->release.version, outcome.update->release.notes};
      updates.replace_pending(std::move(outcome.update));
      set_update_status(*cycle, std::move(ready));
      if (cycle->refresh_tray_menu) cycle->refresh_tray_menu();
      break;
    }
  }
}

}  // namespace

// Not itself a coroutine: GCC 12 can release a by-value coroutine parameter copied from an
// lvalue argument once too often, so the coroutine only ever receives a moved-from local.
rt::Task<void> run_update_check(std::shared_ptr<UpdateCycle> cycle) {
  return run_update_check_body(std::move(cycle));
}

Result<void> restart_to_update(const std::shared_ptr<UpdateCycle>& cycle) {
  std::shared_ptr<PendingUpdate> update = cycle->updates->take_pending();
  if (!update) return make_error("no_update");
  // Something overwrote or cut the installer while it waited (a cleaner that shreds what it
  // removes): putting it back would offer an install that fails for good and block every later
  // check. It is dropped instead, so that the next check downloads it again.
  if (auto unchanged = update->installer ? update->installer->unchanged() : Result<bool>(false);
      !unchanged || !unchanged.value()) {
    const std::string text = unchanged ? std::string(kInstallerChanged) : unchanged.error();
    update.reset();  // its folder goes with it
    set_update_status(*cycle, UpdateError{text});
    if (cycle->refresh_tray_menu) cycle->refresh_tray_menu();
    return make_error(text);
  }
  // Whatever the install meets (an archive entry too large to allocate, say), the update goes
  // back, so the menu item and the command stay available.
  Result<void> installed = make_error("no installer is available");
  try {
    if (cycle->launcher) installed = install_update(*update, *cycle->launcher);
  } catch (const std::exception& e) {
    installed = make_error(e.what());
  } catch (...) {
    installed = make_error("the install failed");
  }
  if (!installed) {
    cycle->updates->replace_pending(std::move(update));
    return installed;
  }
  // The installer runs from its own copy and starts the program again when it is done; the
  // downloaded file goes before the process does.
  update.reset();
  if (cycle->exit_process) cycle->exit_process(0);
  return {};
}

Result<std::string> check_for_updates(std::shared_ptr<UpdateCycle> cycle) {
  rt::spawn_async_task(run_update_check(cycle));
  return update_status_text(update_status_snapshot(*cycle->updates));
}

Result<std::string> restart_to_update_command(std::shared_ptr<UpdateCycle> cycle) {
  auto done = restart_to_update(cycle);
  if (!done) return Error{done.error()};
  return std::string("null");
}

void on_tray_update_item(const std::shared_ptr<UpdateCycle>& cycle) {
  auto done = restart_to_update(cycle);
  if (!done) std::cerr << "update failed: " << done.error() << std::endl;
}

UpdateThread::UpdateThread(std::shared_ptr<UpdateCycle> cycle, std::chrono::milliseconds first_delay,
                           std::chrono::milliseconds period) {
  thread_ = std::thread([this, cycle = std::move(cycle), first_delay, period] {
    // What earlier runs left behind goes first, off the start-up's path.
    if (cycle->settings.download_folder) sweep_leftover_installers(*cycle->settings.download_folder);
    if (!sleep(first_delay)) return;
    while (true) {
      try {
        rt::wait_on_future(run_update_check(cycle));
      } catch (...) {
        // A failed check already became the error status; the timer goes on.
      }
      if (!sleep(period)) return;
    }
  });
}

UpdateThread::~UpdateThread() { stop(); }

void UpdateThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool UpdateThread::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace palvorn
