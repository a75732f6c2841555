#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/dispatch.hpp"
#include "commands/exit_gate.hpp"
#include "commands/invoke.hpp"
#include "config/permissions.hpp"
#include "settings/settings.hpp"
#include "support/fakes.hpp"
#include "support/recording_resolver.hpp"
#include "updates/cycle.hpp"
#include "updates/status.hpp"

namespace palvorn {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::FakeWindow;
using testing::RecordingResolver;

struct Harness {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<RecordingResolver> resolver = std::make_shared<RecordingResolver>();
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(std::nullopt, Settings{});

  Harness() {
    app->windows["main"] = window;
    app->states().register_state(settings);
    app->states().register_state(std::make_shared<Updates>());
  }

  InvokeCall call(std::string command, std::optional<json> args) {
    return InvokeCall{std::move(command), std::move(args), window, app, resolver};
  }
  bool invoke(std::string command, std::optional<json> args) {
    return invoke_handler(call(std::move(command), std::move(args)));
  }
};

// The JSON reader keeps integer and float tokens apart, so the parse of the page's text matters.
json args(const char* text) { return json::parse(text); }

TEST(Dispatcher, StepMustBeASigned32BitIntegerToken) {
  struct Case {
    const char* args;
    const char* fulfilled;  // null: rejected with a reason containing `reason`
    const char* reason;
  } cases[] = {
      {R"({"step":1})", "1.1", nullptr},
      {R"({"step":-1})", "0.9", nullptr},
      {R"({"step":2147483647})", "1.1", nullptr},
      {R"({"step":-2147483648})", "0.9", nullptr},
      {R"({"step":1.0})", nullptr, "invalid type: floating point `1.0`, expected i32"},
      {R"({"step":1e0})", nullptr, "invalid type: floating point"},
      {R"({"step":2147483648})", nullptr, "invalid value: integer `2147483648`, expected i32"},
      {R"({"step":-2147483649})", nullptr, "invalid value: integer `-2147483649`"},
      {R"({"step":"1"})", nullptr, "invalid type: string \"1\", expected i32"},
      {R"({"step":null})", nullptr, "invalid type: null"},
      {R"({"Step":1})", nullptr, "command app_zoom missing required key step"},
      {R"({})", nullptr, "command app_zoom missing required key step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Harness h;
    EXPECT_TRUE(h.invoke("app_zoom", args(c.args)));
    EXPECT_EQ(h.resolver->answers, 1);
    if (c.fulfilled) {
      EXPECT_EQ(h.resolver->fulfilled, c.fulfilled);
    } else {
      const std::string text = h.resolver->rejection();
      EXPECT_EQ(text.rfind("invalid args `step` for command `app_zoom`: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      // Nothing of the command happened.
      EXPECT_EQ(h.settings->get().zoom, 1.0);
      EXPECT_TRUE(std::find(h.window->calls.begin(), h.window->calls.end(), "webview_set_zoom") ==
                  h.window->calls.end());
    }
  }
}

TEST(Dispatcher, RawPayloadFailsEveryKeyedItem) {
  Harness h;
  EXPECT_TRUE(h.invoke("app_zoom", std::nullopt));
  EXPECT_NE(h.resolver->rejection().find("missing required key step"), std::string::npos);

  // Even an optional item fails without an argument object.
  auto optional = take_optional_text(h.call("set_push_to_talk", std::nullopt), "code");
  ASSERT_FALSE(optional);
  EXPECT_EQ(optional.error().rfind("invalid args `code` for command `set_push_to_talk`", 0), 0u);

  // Items without a key do not care.
  Harness h2;
  EXPECT_TRUE(h2.invoke("app_reload", std::nullopt));
  EXPECT_EQ(h2.resolver->fulfilled, "null");
}

TEST(Dispatcher, UnsignedAndOptionalTextItems) {
  Harness h;
  auto u32 = [&](const char* text) { return take_u32(h.call("set_unread", args(text)), "count"); };
  EXPECT_EQ(u32(R"({"count":0})").value(), 0u);
  EXPECT_EQ(u32(R"({"count":4294967295})").value(), 4294967295u);
  EXPECT_NE(u32(R"({"count":-1})").error().find("invalid value: integer `-1`, expected u32"),
            std::string::npos);
  EXPECT_NE(u32(R"({"count":4294967296})").error().find("invalid value"), std::string::npos);

  auto code = [&](const char* text) {
    return take_optional_text(h.call("set_push_to_talk", args(text)), "code");
  };
  EXPECT_EQ(code(R"({})").value(), std::nullopt);
  EXPECT_EQ(code(R"({"code":null})").value(), std::nullopt);
  EXPECT_EQ(code(R"({"code":""})").value(), std::optional<std::string>(""));
  EXPECT_EQ(code(R"({"code":"KeyV"})").value(), std::optional<std::string>("KeyV"));
  auto number = code(R"({"code":5})");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().find("invalid type: integer `5`, expected a string"), std::string::npos);
}

TEST(Dispatcher, BooleanGivenAsTextIsRefusedAndTheSettingStays) {
  Harness h;
  EXPECT_TRUE(h.invoke("set_minimize_to_tray", args(R"({"on":"false"})")));
  EXPECT_NE(h.resolver->rejection().find("invalid type: string \"false\", expected a boolean"),
            std::string::npos);
  EXPECT_TRUE(h.settings->get().minimize_to_tray);
}

TEST(Dispatcher, NamesMatchExactly) {
  for (const char* name : {"APP_ZOOM", "app_zoom ", "app_zoo", "app_zoomx", "", "nope"}) {
    Harness h;
    EXPECT_FALSE(h.invoke(name, args(R"({"step":1})"))) << name;
    EXPECT_EQ(h.resolver->answers, 0) << name;  // the shell answers with its not-found text
    EXPECT_EQ(h.settings->get().zoom, 1.0);
  }
  EXPECT_EQ(command_not_found_text("APP_ZOOM"), "command APP_ZOOM not found");
}

TEST(Dispatcher, EveryTableEntryIsOneOfThePagesCommands) {
  for (auto name : dispatched_command_names()) {
    EXPECT_NE(std::find(kCommandNames.begin(), kCommandNames.end(), name), kCommandNames.end()) << name;
  }
}

TEST(Dispatcher, ItemsAreTakenInOrderAndTheFirstFailureAnswers) {
  // No calling window and a bad step: the window comes first in app_zoom's items.
  Harness h;
  h.window.reset();
  EXPECT_TRUE(h.invoke("app_zoom", args(R"({"step":"x"})")));
  EXPECT_EQ(h.resolver->rejection(), "command app_zoom was not called from a window");

  // A missing state object, after a valid argument.
  Harness h2;
  auto app = std::make_shared<FakeApp>();
  app->states().register_state(h2.settings);
  EXPECT_TRUE(invoke_handler(InvokeCall{"desktop_state", args("{}"), h2.window, app, h2.resolver}));
  EXPECT_EQ(h2.resolver->rejection(), "state `Updates` for command `desktop_state` is not available");
  EXPECT_EQ(h2.resolver->answers, 1);
}

// Once the exit has begun, commands that would start work are refused at once, before their
// items are taken or their body runs; the others still answer.
TEST(Dispatcher, OnceTheExitBeganWorkIsRefusedWithQuitting) {
  Harness before;
  EXPECT_TRUE(before.invoke("check_for_updates", args("{}")));
  EXPECT_EQ(before.resolver->rejection(),
            "state `UpdateCycle` for command `check_for_updates` is not available");

  const json start = args(R"({"args":{"sourceId":"screen:0","url":"wss://x/rtc","token":"t","maxWidth":1920,)"
                          R"("maxHeight":1080,"fps":30,"motion":false,"audio":false,"bitrate":1000000}})");
  const std::pair<const char*, json> refused[] = {
      {"share_start", start},
      {"share_switch", args(R"({"sourceId":"screen:0","audio":false})")},
      {"share_sources", args(R"({"thumbWidth":0})")},
      {"restart_to_update", args("{}")},
      {"set_push_to_talk", args(R"({"code":"KeyA"})")},
      {"reveal_download", args("{}")},
      {"open_devtools", args("{}")},
  };
  for (const auto& [command, arguments] : refused) {
    SCOPED_TRACE(command);
    Harness h;
    begin_exit(h.app);
    EXPECT_TRUE(h.invoke(command, arguments));
    EXPECT_EQ(h.resolver->answers, 1);
    EXPECT_EQ(h.resolver->rejection(), "quitting");
  }

  Harness h;
  begin_exit(h.app);
  EXPECT_TRUE(h.invoke("desktop_state", args("{}")));
  EXPECT_TRUE(h.resolver->fulfilled) << h.resolver->rejection();
  // An unknown name is still the shell's to answer.
  EXPECT_FALSE(h.invoke("no_such_command", args("{}")));
}

// Commands that never reject still answer their plain value once the exit has begun, without
// starting anything: no notification is shown, and the update status is read but no check runs.
// Their arguments are still taken first.
TEST(Dispatcher, OnceTheExitBeganNeverRejectingCommandsAnswerPlainly) {
  struct Case {
    const char* command;
    const char* args;
    const char* fulfilled;  // null: rejected with the argument-error text
  } cases[] = {
      {"show_notification", R"({"title":"t","body":"b","href":"/"})", "false"},
      {"show_notification", R"({"title":"t","body":"b"})", nullptr},
      {"check_for_updates", "{}", R"({"status":"error","message":"offline"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Harness h;
    struct FirstEvent {
      std::promise<std::string> text;
      std::atomic<bool> sent{false};
    };
    auto first_event = std::make_shared<FirstEvent>();
    auto cycle = std::make_shared<UpdateCycle>();
    cycle->updates = h.app->states().lookup<Updates>();
    cycle->updates->store_status(UpdateError{"offline"});
    cycle->emit_event = [first_event](std::string_view kind, const json& data) {
      if (!first_event->sent.exchange(true))
        first_event->text.set_value(std::string(kind) + " " + data.dump());
    };
    h.app->states().register_state(cycle);
    begin_exit(h.app);

    EXPECT_TRUE(h.invoke(c.command, args(c.args)));
    EXPECT_EQ(h.resolver->answers, 1);
    if (c.fulfilled) {
      EXPECT_EQ(h.resolver->fulfilled.value_or("rejected: " + h.resolver->rejection()), c.fulfilled);
    } else {
      EXPECT_EQ(h.resolver->rejection().rfind("invalid args `href` for command `show_notification`", 0), 0u)
          << h.resolver->rejection();
    }
    // A check would have announced itself at once; none comes.
    auto event = first_event->text.get_future();
    EXPECT_EQ(event.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << event.get();
    EXPECT_FALSE(cycle->updates->checking.load());
    EXPECT_EQ(update_status_snapshot(*cycle->updates), UpdateStatus{UpdateError{"offline"}});
  }
}

// A task body answers from a worker thread after invoke has returned.
rt::Task<void> echo_task(InvokeCall call) {
  auto width = take_u32(call, "thumbWidth");
  answer(call, width ? Answer(std::to_string(width.value())) : Answer(Error{width.error()}));
  co_return;
}

class PromiseResolver : public Resolver {
 public:
  std::promise<std::string> result;
  void fulfil(std::string text) override { result.set_value("fulfil " + text); }
  void reject(json value) override { result.set_value("reject " + value.get<std::string>()); }
};

TEST(Dispatcher, TaskRunnerMovesTheCallToTheRuntime) {
  for (auto [given, expected] : {std::pair{R"({"thumbWidth":320})", "fulfil 320"},
                                 std::pair{R"({"thumbWidth":-5})", "reject invalid args `thumbWidth`"}}) {
    auto resolver = std::make_shared<PromiseResolver>();
    auto answered = resolver->result.get_future();
    task<echo_task>(InvokeCall{"share_sources", args(given), nullptr, std::make_shared<FakeApp>(), resolver});
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get().rfind(expected, 0), 0u);
  }
}

Answer throwing_body(bool on) {
  if (on) throw std::runtime_error("disk on fire");
  throw 42;  // not even an exception type
}

TEST(Dispatcher, AThrowingSyncBodyIsRejectedWithItsText) {
  for (auto [on, expected] : {std::pair{true, "disk on fire"}, std::pair{false, "the command failed"}}) {
    Harness h;
    // Must not escape: on the event loop it would end the client.
    auto run = sync<throwing_body, Bool<"on">>;
    EXPECT_NO_THROW(run(h.call("set_minimize_to_tray", json{{"on", on}})));
    EXPECT_EQ(h.resolver->answers, 1);
    EXPECT_EQ(h.resolver->rejection(), expected);
  }
}

rt::Task<void> failing_task(InvokeCall call) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("capture went away");
}

rt::Task<void> answers_then_fails_task(InvokeCall call) {
  answer(call, answer_null());
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("late failure");
}

// Counts every answer; the promise holds the first.
class CountingResolver : public Resolver {
 public:
  std::atomic<int> answers{0};
  std::promise<std::string> first;
  void fulfil(std::string text) override { note("fulfil " + text); }
  void reject(json value) override { note("reject " + value.get<std::string>()); }

 private:
  void note(std::string text) {
    if (answers.fetch_add(1) == 0) first.set_value(std::move(text));
  }
};

TEST(Dispatcher, AThrowingTaskIsAnsweredExactlyOnce) {
  struct Case {
    void (*run)(InvokeCall);
    const char* expected;
  } cases[] = {{task<failing_task>, "reject capture went away"},
               {task<answers_then_fails_task>, "fulfil null"}};
  for (const auto& c : cases) {
    auto resolver = std::make_shared<CountingResolver>();
    auto answered = resolver->first.get_future();
    c.run(InvokeCall{"share_stop", json::object(), nullptr, std::make_shared<FakeApp>(), resolver});
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.expected;
    EXPECT_EQ(answered.get(), c.expected);
    // Once the task and its completion are gone, nothing holds the resolver any more and no
    // later answer can come; the deadline only bounds a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (resolver.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(resolver.use_count(), 1);
    EXPECT_EQ(resolver->answers.load(), 1) << c.expected;
  }
}

// A body that keeps its Reply for later, as one waiting on a desktop service does.
Reply kept_reply;
int later_body_runs = 0;
void keeps_reply_body(Reply reply, bool on) {
  ++later_body_runs;
  if (!on) throw std::runtime_error("service gone");
  kept_reply = std::move(reply);
}

TEST(Dispatcher, ALaterBodyAnswersWhenItsWorkComesBackAndOnlyOnce) {
  Harness h;
  auto run = later<keeps_reply_body, Bool<"on">>;
  later_body_runs = 0;
  run(h.call("reveal_download", json{{"on", true}}));
  EXPECT_EQ(h.resolver->answers, 0);  // nothing waited: the body returned unanswered
  ASSERT_TRUE(static_cast<bool>(kept_reply));
  kept_reply(answer_bool(false));
  kept_reply(answer_null());  // a second answer is dropped
  EXPECT_EQ(h.resolver->answers, 1);
  EXPECT_EQ(h.resolver->fulfilled, "false");
  kept_reply = nullptr;

  // An item that fails answers at once and the body never runs; a body that throws is rejected.
  Harness bad;
  run(bad.call("reveal_download", json{{"on", "yes"}}));
  EXPECT_EQ(later_body_runs, 1);
  EXPECT_EQ(bad.resolver->answers, 1);
  EXPECT_NE(bad.resolver->rejection().find("invalid args `on`"), std::string::npos);
  Harness throwing;
  EXPECT_NO_THROW(run(throwing.call("reveal_download", json{{"on", false}})));
  EXPECT_EQ(throwing.resolver->answers, 1);
  EXPECT_EQ(throwing.resolver->rejection(), "service gone");
}

}  // namespace
}  // namespace palvorn
