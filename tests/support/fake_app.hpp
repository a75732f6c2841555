/*
 * Lets code written against the App and Window interfaces run in a test without a real shell. The
 * window writes what it is asked into lists, which the test reads afterwards, and answers state
 * queries with fixed values. The app looks windows up in a map the test fills, and runs work at
 * once on the thread that created it or queues it under a mutex. A test that expects queued work
 * to take effect must call pump() on that creating thread.
 */
#pragma once
// An in-memory App and Window for the start-up and bridge rules. The test's own thread plays
// the event loop: work posted from other threads waits until pump() runs it.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"

namespace palvorn::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<std::string> webview_url() override {
    if (url_fails) return Error{"no url"};
    return url;
  }
  // Only recorded: `url` keeps its value, so a test that needs the new address must set it itself.
  Result<void> webview_navigate(const std::string& u) override { return record("navigate " + u); }
  Result<void> webview_set_zoom(double factor) override {
    zooms.push_back(factor);
    return record("zoom");
  }
  void eval_in_webview(const std::string& script) override { scripts.push_back(script); }
  Result<void> begin_drag() override { return record("begin_drag"); }
  Result<void> close_request() override { return record("close_request"); }
  Result<void> minimize() override { return record("minimize"); }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> maximize() override { return record("maximize"); }
  Result<void> unmaximize() override { return record("unmaximize"); }
  Result<void> show() override { return record("show"); }
  Result<void> hide() override { return record("hide"); }
  Result<void> set_focus() override { return record("set_focus"); }
  // These answers are constants and do not follow the operations: is_visible() stays true after
  // hide().
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_focused() override { return true; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_visible() override { return true; }

  std::string url;
  bool url_fails = false;
  bool ops_fail = false;  // every window operation reports an error (and is still recorded)
  std::vector<std::string> ops;
  std::vector<double> zooms;
  std::vector<std::string> scripts;

 private:
  // Appends before checking `ops_fail`, so the list shows attempts, not successes.
  Result<void> record(std::string op) {
    ops.push_back(std::move(op));
    if (ops_fail) return Error{"failed"};
    return {};
  }
  std::string label_;
};

class FakeApp : public App {
 public:
  std::shared_ptr<Window> find_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  void run_on_main(std::function<void()> fn) override {
    if (on_main_thread()) {
      fn();
    } else {
      post_to_main(std::move(fn));
    }
  }
  // Queues even when called on the main thread, unlike run_on_main.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Only notes the code; the caller carries on, so code after an exit request still runs in a
  // test.
  void exit(int code) override { exit_codes.push_back(code); }
  std::optional<std::filesystem::path> user_config_folder() const override { return config_folder; }

  // Runs what other threads posted; returns how many ran.
  int pump() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      // The queue is taken out under the lock but run without it. A function that posts again
      // would otherwise deadlock on `mu_`; its new work waits for the next pump() and is not in
      // this count.
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    return static_cast<int>(work.size());
  }

  std::map<std::string, std::shared_ptr<Window>> windows;
  std::optional<std::filesystem::path> config_folder;
  std::vector<int> exit_codes;

 private:
  // Fixed at construction, so the app must be created on the thread that will act as the loop.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace palvorn::testing
