#pragma once
// Push-to-talk: the page binds one key or side button; every press and release of it reaches the
// page as the event "ptt" {"code","down"}, also while another program has the focus. Nothing is
// ever taken from other programs: the input hook only watches.
//
// Threads: the event-loop thread runs set_push_to_talk; one hook thread per binding runs the
// input hook and the matching rules; one event thread, started with the first binding, turns
// pressed/released into page events.
// Lock order: ptt_hook_mutex, then whatever the page-event emitter uses. The sender's lock is
// never held together with ptt_hook_mutex, and the hook thread never takes ptt_hook_mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ptt/input_hook.hpp"
#include "core/page_events.hpp"
#include "util/result.hpp"

namespace palvorn {

// An unbounded first-in first-out channel of pressed (true) / released (false).
class PttChannel {
 public:
  // False once closed.
  bool send(bool value);
  // Waits for the next value; none once closed and drained.
  std::optional<bool> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<bool> values_;
  bool closed_ = false;
};

// What the current hook thread is and what the page bound.
struct PttHook {
  std::uint32_t thread_id = 0;  // the system id of the running hook thread
  // The bound code text exactly as the page sent it; none while nothing is bound.
  std::optional<std::string> code;
  // Stands in for the thread's message queue: quitting it ends the hook thread.
  std::shared_ptr<InputHookSession> session;
};

class PushToTalk : private InputSink {
 public:
  PushToTalk(std::shared_ptr<InputHook> input_hook, std::shared_ptr<PageEvents> page_events);
  // Ends the hook threads and the event thread. Only at process exit or in tests.
  ~PushToTalk() override;
  PushToTalk(const PushToTalk&) = delete;
  PushToTalk& operator=(const PushToTalk&) = delete;

  // The command's work after its argument was read: binds, rebinds or unbinds. Event-loop thread.
  // Errors: "unsupported_key" (nothing changed), "hook_failed" (nothing bound afterwards).
  Result<void> set_push_to_talk(const std::optional<std::string>& code);

  // The matching rules, run by the hook thread for every key and side-button change.
  void ptt_keyboard_hook(const KeyInput& key);
  void ptt_mouse_hook(const ButtonInput& button);

 private:
  struct HookReport {
    bool ok = false;
    std::uint32_t thread_id = 0;
    std::shared_ptr<InputHookSession> session;
  };
  struct HookThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void on_key(const KeyInput& key) override { ptt_keyboard_hook(key); }
  void on_button(const ButtonInput& button) override { ptt_mouse_hook(button); }

  void ptt_set_pressed(bool pressed);
  // Creates the channel and starts the event thread; false when the thread cannot be created.
  // Holds ptt_hook_mutex (the caller's).
  bool ptt_sender_init();
  void ptt_event_thread(std::shared_ptr<PttChannel> receiver);
  void emit_ptt(const std::string& code, bool down);
  // Starts a hook thread and waits for its report; none when it could not be started.
  std::optional<HookReport> start_hook_thread();
  void ptt_hook_thread(std::promise<HookReport>& report);
  // Joins hook threads that have already ended. Holds ptt_hook_mutex.
  void reap_hook_threads();

  const std::shared_ptr<InputHook> input_hook_;
  const std::shared_ptr<PageEvents> page_events_;

  // What the hooks look for; 0 = nothing bound.
  std::atomic<std::uint32_t> ptt_binding_{0};
  // The bound input is currently held.
  std::atomic<bool> ptt_pressed_{false};

  // The sending end, created once with the event thread and kept until destruction. Published
  // through ptt_sender_ready_ so the hooks can test for it without a lock.
  std::mutex ptt_sender_mutex_;
  std::shared_ptr<PttChannel> ptt_sender_;
  std::atomic<bool> ptt_sender_ready_{false};
  std::thread event_thread_;

  std::mutex ptt_hook_mutex_;
  PttHook ptt_hook_;
  std::vector<HookThread> hook_threads_;  // guarded by ptt_hook_mutex_
};

// The command `set_push_to_talk` (argument `code`, optional text): null, or "unsupported_key" /
// "hook_failed". The answer is JSON text as the dispatcher's bodies give it.
Result<std::string> set_push_to_talk(std::shared_ptr<PushToTalk> ptt, std::optional<std::string> code);

}  // namespace palvorn
