#pragma once
// The machinery behind invoke_handler: how a command takes its arguments and state, and how
// its answer reaches the page.
//
// Adding a command
//   1. Write its body as a free function whose parameters are the items it takes, in the order
//      taken, and which returns an Answer, e.g.
//        Answer set_unread(AppHandle app, std::uint32_t count);
//   2. Add one line to the table in commands/dispatcher.cpp naming the items:
//        {"set_unread", sync<set_unread, AppArg, U32<"count">>},
//      Items: CallingWindow, AppArg, Bool<"key">, I32<"key">, U32<"key">, Text<"key">,
//      OptText<"key">, Structured<"key">, State<Type, "Type">. They are taken left to right;
//      the first that fails rejects the call and the body does not run.
//   A command that runs on the async runtime is a coroutine taking the whole call
//        rt::Task<void> share_stop_task(InvokeCall call);
//   entered as {"share_stop", task<share_stop_task>}; it takes its own items with the take_*
//   functions below and answers through answer().
//   A command that runs on the event-loop thread but answers only once something it started has
//   come back (a reply of a desktop service) takes a Reply first and calls it once, later:
//        void reveal_download_command(Reply reply, AppHandle app, ...);
//   entered as {"reveal_download", later<reveal_download_command, AppArg, ...>}.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/invoke.hpp"
#include "core/app.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace palvorn {

// A body's answer: JSON text that fulfils the page's promise, or an error text that rejects it
// (sent as a JSON string).
using Answer = Result<std::string>;

inline Answer answer_null() { return std::string("null"); }
inline Answer answer_bool(bool value) { return std::string(value ? "true" : "false"); }

// The names of the commands in the table, in table order.
std::vector<std::string_view> dispatched_command_names();

// Sends `answer` through the call's resolver.
void answer(const InvokeCall& call, const Answer& answer);

// The text a call is rejected with when its body fails by throwing: the failure's own message.
std::string failure_text(std::exception_ptr failure);

// Passes on the first answer only, so a body that answered and then failed is not answered twice.
class OnceResolver final : public Resolver {
 public:
  explicit OnceResolver(std::shared_ptr<Resolver> inner) : inner_(std::move(inner)) {}
  void fulfil(std::string json_text) override {
    if (inner_ && !answered_.exchange(true)) inner_->fulfil(std::move(json_text));
  }
  void reject(nlohmann::json value) override {
    if (inner_ && !answered_.exchange(true)) inner_->reject(std::move(value));
  }

 private:
  std::shared_ptr<Resolver> inner_;
  std::atomic<bool> answered_{false};
};

// The shell's argument-error text: "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Item extraction. Each fails with the argument-error text of the call's command.
Result<bool> take_bool(const InvokeCall& call, std::string_view key);
Result<std::int32_t> take_i32(const InvokeCall& call, std::string_view key);
Result<std::uint32_t> take_u32(const InvokeCall& call, std::string_view key);
Result<std::string> take_text(const InvokeCall& call, std::string_view key);
// Absent or null gives none; anything else must be a string.
Result<std::optional<std::string>> take_optional_text(const InvokeCall& call, std::string_view key);
// Any JSON value under `key`; the owning command reads it.
Result<nlohmann::json> take_structured(const InvokeCall& call, std::string_view key);
Result<std::shared_ptr<Window>> take_calling_window(const InvokeCall& call);
std::string missing_state_text(std::string_view command, std::string_view state_name);

// A state object from the shell's registry by type; `state_name` only names it in the error.
template <class T>
Result<std::shared_ptr<T>> take_state(const InvokeCall& call, std::string_view state_name) {
  std::shared_ptr<T> state = call.app ? call.app->states().lookup<T>() : nullptr;
  if (!state) return Error{missing_state_text(call.command, state_name)};
  return state;
}

namespace dispatch {

// A compile-time key, so that a table line can name its argument keys.
template <std::size_t N>
struct Key {
  char chars[N]{};
  constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

}  // namespace dispatch

struct CallingWindow {
  using type = std::shared_ptr<Window>;
  static Result<type> take(const InvokeCall& call) { return take_calling_window(call); }
};
struct AppArg {
  using type = AppHandle;
  static Result<type> take(const InvokeCall& call) { return call.app; }
};
template <dispatch::Key K>
struct Bool {
  using type = bool;
  static Result<type> take(const InvokeCall& call) { return take_bool(call, K.view()); }
};
template <dispatch::Key K>
struct I32 {
  using type = std::int32_t;
  static Result<type> take(const InvokeCall& call) { return take_i32(call, K.view()); }
};
template <dispatch::Key K>
struct U32 {
  using type = std::uint32_t;
  static Result<type> take(const InvokeCall& call) { return take_u32(call, K.view()); }
};
template <dispatch::Key K>
struct Text {
  using type = std::string;
  static Result<type> take(const InvokeCall& call) { return take_text(call, K.view()); }
};
template <dispatch::Key K>
struct OptText {
  using type = std::optional<std::string>;
  static Result<type> take(const InvokeCall& call) { return take_optional_text(call, K.view()); }
};
template <dispatch::Key K>
struct Structured {
  using type = nlohmann::json;
  static Result<type> take(const InvokeCall& call) { return take_structured(call, K.view()); }
};
template <class T, dispatch::Key Name>
struct State {
  using type = std::shared_ptr<T>;
  static Result<type> take(const InvokeCall& call) { return take_state<T>(call, Name.view()); }
};

// The call's items, taken left to right; the first that fails gives its error and the later ones
// are not even looked at.
template <class... Items>
Result<std::tuple<std::optional<typename Items::type>...>> take_items(const InvokeCall& call) {
  std::tuple<std::optional<typename Items::type>...> values;
  std::string failure;
  auto take_one = [&]<class Item>(std::optional<typename Item::type>& slot) {
    auto taken = Item::take(call);
    if (!taken) {
      failure = taken.error();
      return false;
    }
    slot.emplace(std::move(taken).value());
    return true;
  };
  const bool taken = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take_one.template operator()<Items>(std::get<I>(values)) && ...);
  }
  (std::index_sequence_for<Items...>{});
  if (!taken) return Error{std::move(failure)};
  return values;
}

// A table entry's runner for a body that runs at once on the event-loop thread. A body that
// throws is answered with the failure's text: the page's promise must settle, and the failure
// must not unwind into the toolkit's event handler.
template <auto Body, class... Items>
void sync(InvokeCall call) {
  auto run = [&]() -> Answer {
    auto values = take_items<Items...>(call);
    if (!values) return Error{values.error()};
    return std::apply([](auto&... v) -> Answer { return Body(std::move(*v)...); }, values.value());
  };
  Answer result = Error{std::string()};
  try {
    result = run();
  } catch (...) {
    result = Error{failure_text(std::current_exception())};
  }
  answer(call, result);
}

// Answers the page's promise; only its first call counts. Kept by a body that answers later.
using Reply = std::function<void(const Answer&)>;

// A table entry's runner for a body that starts on the event-loop thread and answers through
// its Reply once the work it started comes back; the event loop runs on meanwhile. A body that
// throws before answering is answered with the failure's text.
template <auto Body, class... Items>
void later(InvokeCall call) {
  call.resolver = std::make_shared<OnceResolver>(call.resolver);
  Reply reply = [call](const Answer& a) { answer(call, a); };
  try {
    auto values = take_items<Items...>(call);
    if (!values) return reply(Error{values.error()});
    std::apply([&](auto&... v) { Body(reply, std::move(*v)...); }, values.value());
  } catch (...) {
    reply(Error{failure_text(std::current_exception())});
  }
}

// A table entry's runner for a body that runs as a task on the async runtime. A task that ends
// by throwing is rejected with the failure's text unless it had answered already.
template <auto Body>
void task(InvokeCall call) {
  auto once = std::make_shared<OnceResolver>(call.resolver);
  call.resolver = once;
  boost::asio::co_spawn(rt::workers(), Body(call), [once](std::exception_ptr failure) {
    if (failure) once->reject(nlohmann::json(failure_text(failure)));
  });
}

}  // namespace palvorn
