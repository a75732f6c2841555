#pragma once
// An input hook whose input the test types, and a page that records the events it receives.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "ptt/input_hook.hpp"
#include "core/page_events.hpp"

namespace palvorn::testing {

class FakeInputSession final : public InputHookSession {
 public:
  // Delivered on the hook thread, in order, like real input.
  void type(std::variant<KeyInput, ButtonInput> input) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(input);
    }
    changed_.notify_all();
  }
  void pump(InputSink& sink) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      auto input = queue_.front();
      queue_.pop_front();
      lock.unlock();
      if (auto* key = std::get_if<KeyInput>(&input))
        sink.on_key(*key);
      else
        sink.on_button(std::get<ButtonInput>(input));
      lock.lock();
    }
  }
  void quit() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }
  bool quit_called() {
    std::lock_guard lock(mutex_);
    return quit_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::variant<KeyInput, ButtonInput>> queue_;
  bool quit_ = false;
};

class FakeInputHook final : public InputHook {
 public:
  Result<std::shared_ptr<InputHookSession>> install() override {
    std::lock_guard lock(mutex_);
    ++installs_;
    if (fail_) return Error{"refused"};
    sessions_.push_back(std::make_shared<FakeInputSession>());
    return std::shared_ptr<InputHookSession>(sessions_.back());
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  int installs() {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  // The session of the latest successful install.
  std::shared_ptr<FakeInputSession> session() {
    std::lock_guard lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }

 private:
  std::mutex mutex_;
  int installs_ = 0;
  bool fail_ = false;
  std::vector<std::shared_ptr<FakeInputSession>> sessions_;
};

struct PageEvent {
  std::string kind;
  nlohmann::json data;
};

class RecordingPage final : public PageEvents {
 public:
  void send(std::string kind, nlohmann::json data) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::move(kind), std::move(data)});
    }
    changed_.notify_all();
  }
  // The events so far once there are at least `count` (fewer when they do not come). Each event
  // is two thread hand-offs away from the input; the bound catches an event that never comes.
  std::vector<PageEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<PageEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PageEvent> events_;
};

}  // namespace palvorn::testing
