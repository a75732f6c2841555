#include "ptt/push_to_talk.hpp"

#include <unistd.h>

#include <future>
#include <system_error>
#include <utility>

#include "ptt/binding.hpp"

namespace palvorn {

bool PttChannel::send(bool value) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    values_.push_back(value);
  }
  ready_.notify_one();
  return true;
}

std::optional<bool> PttChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !values_.empty(); });
  if (values_.empty()) return std::nullopt;
  const bool value = values_.front();
  values_.pop_front();
  return value;
}

void PttChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

PushToTalk::PushToTalk(std::shared_ptr<InputHook> input_hook, std::shared_ptr<PageEvents> page_events)
    : input_hook_(std::move(input_hook)), page_events_(std::move(page_events)) {}

PushToTalk::~PushToTalk() {
  std::vector<HookThread> threads;
  {
    std::lock_guard lock(ptt_hook_mutex_);
    if (ptt_hook_.session) ptt_hook_.session->quit();
    ptt_hook_ = PttHook{};
    ptt_binding_.store(0);
    threads = std::move(hook_threads_);
  }
  // Replaced hook threads were told to quit when they were replaced.
  for (auto& t : threads) t.thread.join();
  if (ptt_sender_ready_.load()) ptt_sender_->close();
  if (event_thread_.joinable()) event_thread_.join();
}

Result<void> PushToTalk::set_push_to_talk(const std::optional<std::string>& code) {
  auto requested = ptt_requested_binding(code);
  if (!requested) return Error{requested.error()};
  const std::optional<PttRequest>& next = requested.value();

  std::lock_guard lock(ptt_hook_mutex_);
  reap_hook_threads();
  if (!ptt_hook_.code && !next) return {};
  if (ptt_hook_.code && next && *ptt_hook_.code == next->code) return {};

  if (ptt_hook_.code) {
    // The old hook thread ends on its own once told; its result does not matter here.
    if (ptt_hook_.session) ptt_hook_.session->quit();
    ptt_binding_.store(0);
    if (ptt_pressed_.exchange(false)) emit_ptt(*ptt_hook_.code, false);
    ptt_hook_ = PttHook{};
  }
  if (!next) return {};

  // Stored before the hook thread starts, so its first event is already matched.
  ptt_binding_.store(next->word);
  std::optional<HookReport> report;
  if (ptt_sender_ready_.load() || ptt_sender_init()) report = start_hook_thread();
  if (!report || !report->ok) {
    // Nothing is bound now; a hook thread that is still on its way out must not leave a stale
    // pressed flag that would swallow the next binding's first press.
    ptt_binding_.store(0);
    ptt_pressed_.store(false);
    return Error{"hook_failed"};
  }
  ptt_hook_.thread_id = report->thread_id;
  ptt_hook_.code = next->code;
  ptt_hook_.session = std::move(report->session);
  return {};
}

void PushToTalk::ptt_keyboard_hook(const KeyInput& key) {
  const std::uint32_t b = ptt_binding_.load();
  if (b == 0 || (b & kPttMouseBit) != 0) return;
  const std::uint32_t code = (key.extended ? kPttExtendedBit : 0) | (key.scan_code & 0xFF);
  // Keyboards disagree on whether right Shift is extended; either way it is right Shift.
  const bool matches = code == b || (b == kPttShiftRight && (key.scan_code & 0xFF) == 0x36);
  if (matches) ptt_set_pressed(key.down);
}

void PushToTalk::ptt_mouse_hook(const ButtonInput& button) {
  const std::uint32_t b = ptt_binding_.load();
  if ((b & kPttMouseBit) == 0) return;
  if ((std::uint32_t(button.x_button) | kPttMouseBit) == b) ptt_set_pressed(button.down);
}

void PushToTalk::ptt_set_pressed(bool pressed) {
  // Key auto-repeat and duplicate releases change nothing, so they send nothing.
  if (ptt_pressed_.exchange(pressed) == pressed) return;
  if (!ptt_sender_ready_.load()) return;
  std::lock_guard lock(ptt_sender_mutex_);
  ptt_sender_->send(pressed);
}

bool PushToTalk::ptt_sender_init() {
  auto channel = std::make_shared<PttChannel>();
  try {
    event_thread_ = std::thread([this, channel] { ptt_event_thread(channel); });
  } catch (const std::system_error&) {
    return false;
  }
  ptt_sender_ = std::move(channel);
  ptt_sender_ready_.store(true);
  return true;
}

void PushToTalk::ptt_event_thread(std::shared_ptr<PttChannel> receiver) {
  // The code is read when the value is handled: a change queued just before a rebind is reported
  // with the new code, one queued before an unbind is dropped.
  while (auto value = receiver->receive()) {
    std::lock_guard lock(ptt_hook_mutex_);
    if (ptt_hook_.code) emit_ptt(*ptt_hook_.code, *value);
  }
}

void PushToTalk::emit_ptt(const std::string& code, bool down) {
  page_events_->send("ptt", nlohmann::json{{"code", code}, {"down", down}});
}

std::optional<PushToTalk::HookReport> PushToTalk::start_hook_thread() {
  std::promise<HookReport> promise;
  auto report = promise.get_future();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, promise = std::move(promise), finished]() mutable {
      ptt_hook_thread(promise);
      finished->store(true);
    });
    hook_threads_.push_back(HookThread{std::move(thread), std::move(finished)});
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // No time limit: the thread reports as soon as its watch is set up or has failed.
  try {
    return report.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the thread ended without a report
  }
}

void PushToTalk::ptt_hook_thread(std::promise<HookReport>& report) {
  auto installed = input_hook_->install();
  if (!installed || !installed.value()) {
    report.set_value(HookReport{});
    return;
  }
  std::shared_ptr<InputHookSession> session = std::move(installed).value();
  report.set_value(HookReport{true, std::uint32_t(gettid()), session});
  session->pump(*this);
}

void PushToTalk::reap_hook_threads() {
  std::erase_if(hook_threads_, [](HookThread& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
}

Result<std::string> set_push_to_talk(std::shared_ptr<PushToTalk> ptt, std::optional<std::string> code) {
  if (!ptt) return Error{"hook_failed"};
  auto done = ptt->set_push_to_talk(code);
  if (!done) return Error{done.error()};
  return std::string("null");
}

}  // namespace palvorn
