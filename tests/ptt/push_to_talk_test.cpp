/*
 * Drives push-to-talk from typed input to the events a page receives, with a fake hook and a
 * recording page at the two ends. Binding a code installs a hook session; typed input is queued
 * there, delivered on the hook thread, and shows up on the page as press and release events.
 * Because delivery is asynchronous, a test has to wait for the page before it checks an event
 * caused by typing, or before it rebinds while a key is held. Events sent by the bind command
 * itself can be read as soon as it returns.
 */
#include "ptt/push_to_talk.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fake_input.hpp"

namespace palvorn {
namespace {

using testing::FakeInputHook;
using testing::PageEvent;
using testing::RecordingPage;
using Input = std::variant<KeyInput, ButtonInput>;

KeyInput key(std::uint32_t scan, bool extended, bool down) { return KeyInput{scan, extended, down}; }
// Button 1 is Mouse3 and button 2 is Mouse4, as in the low bits of their binding words.
ButtonInput button(std::uint16_t x, bool down) { return ButtonInput{x, down}; }

// The hook and the page are declared before ptt because members are initialised in declaration
// order and ptt is built from both.
struct Fixture {
  std::shared_ptr<FakeInputHook> hook = std::make_shared<FakeInputHook>();
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<PushToTalk> ptt = std::make_shared<PushToTalk>(hook, page);

  Result<std::string> bind(std::optional<std::string> code) { return set_push_to_talk(ptt, std::move(code)); }
  // Goes to the session of the latest successful install, so a bind must have succeeded first:
  // before that, session() is null.
  void type(Input input) { hook->session()->type(input); }
};

// The JSON library sorts object keys by default and dumps without spaces, so each event has one
// exact text, with code ahead of down.
std::vector<std::string> texts(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + " " + e.data.dump());
  return out;
}

TEST(PushToTalk, PressAndReleaseGiveOneEventEachWhateverTheRepeats) {
  Fixture f;
  // A successful command answers with the JSON text null; the question mark only appears if it
  // failed.
  ASSERT_EQ(f.bind("KeyV").value_or("?"), "null");
  f.type(key(47, false, true));
  f.type(key(47, false, true));  // auto-repeat
  f.type(key(47, false, true));
  f.type(key(47, false, false));
  f.type(key(47, false, false));  // duplicate release
  // This press also proves the duplicate release was dropped: had it been reported, it would be
  // the third event instead.
  f.type(key(47, false, true));
  EXPECT_EQ(texts(f.page->wait_for(3)), (std::vector<std::string>{R"(ptt {"code":"KeyV","down":true})",
                                                                  R"(ptt {"code":"KeyV","down":false})",
                                                                  R"(ptt {"code":"KeyV","down":true})"}));
}

// Input that must not match comes first, then the bound input: only the bound input's press and
// release may arrive, since the events keep the order of the input.
TEST(PushToTalk, OnlyTheBoundInputMatches) {
  struct Case {
    std::string code;
    std::vector<Input> others;
    std::vector<Input> bound;
  };
  // Right Shift (0x36) has to match with the extended flag set or clear, while Control and Enter
  // are told apart by that flag alone. For KeyV, 0x12F is cut to its low byte 0x2F, which is 47.
  // The Mouse4 row also types key scan code 2, so a key and a button with the same number must not
  // be confused.
  const std::vector<Case> cases = {
      {"ShiftRight",
       {key(0x2A, false, true), key(0x2A, false, false)},
       {key(0x36, true, true), key(0x36, true, false)}},
      {"ShiftRight",
       {key(0x2A, true, true), key(0x2A, true, false)},
       {key(0x36, false, true), key(0x36, false, false)}},
      {"ShiftLeft",
       {key(0x36, false, true), key(0x36, false, false)},
       {key(0x2A, false, true), key(0x2A, false, false)}},
      {"ControlRight",
       {key(0x1D, false, true), key(0x1D, false, false)},
       {key(0x1D, true, true), key(0x1D, true, false)}},
      {"ControlLeft",
       {key(0x1D, true, true), key(0x1D, true, false)},
       {key(0x1D, false, true), key(0x1D, false, false)}},
      {"NumpadEnter",
       {key(0x1C, false, true), key(0x1C, false, false)},
       {key(0x1C, true, true), key(0x1C, true, false)}},
      {"Enter",
       {key(0x1C, true, true), key(0x1C, true, false)},
       {key(0x1C, false, true), key(0x1C, false, false)}},
      // Only the low byte of a scan code counts.
      {"KeyV",
       {key(0x2E, false, true), button(2, true), button(2, false)},
       {key(0x12F, false, true), key(0x2F, false, false)}},
      {"Mouse4",
       {button(1, true), button(1, false), key(2, false, true), key(2, false, false)},
       {button(2, true), button(2, false)}},
      {"Mouse3", {button(2, true), button(2, false)}, {button(1, true), button(1, false)}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps held keys and recorded events from leaking into the next
    // one.
    Fixture f;
    ASSERT_TRUE(f.bind(c.code).ok()) << c.code;
    for (const auto& input : c.others) f.type(input);
    for (const auto& input : c.bound) f.type(input);
    const std::string down = R"(ptt {"code":")" + c.code + R"(","down":true})";
    const std::string up = R"(ptt {"code":")" + c.code + R"(","down":false})";
    EXPECT_EQ(texts(f.page->wait_for(2)), (std::vector<std::string>{down, up})) << c.code;
  }
}

TEST(PushToTalk, RebindWhileHeldReleasesTheOldCodeFirst) {
  Fixture f;
  ASSERT_TRUE(f.bind("KeyV").ok());
  auto v_session = f.hook->session();
  f.type(key(47, false, true));
  // Wait until the press has arrived. Typing only queues it, and a session told to quit drops what
  // is still queued, so rebinding at once could leave nothing held to release.
  ASSERT_EQ(f.page->wait_for(1).size(), 1u);

  ASSERT_EQ(f.bind("KeyB").value_or("?"), "null");
  // The release is sent by the command itself, before it answers.
  EXPECT_EQ(texts(f.page->events()).back(), R"(ptt {"code":"KeyV","down":false})");
  // The old session was saved before the rebind because the hook now hands out the new one.
  EXPECT_TRUE(v_session->quit_called());
  EXPECT_EQ(f.hook->installs(), 2);

  f.type(key(47, false, true));  // V is not watched any more
  f.type(key(48, false, true));
  EXPECT_EQ(texts(f.page->wait_for(3)), (std::vector<std::string>{R"(ptt {"code":"KeyV","down":true})",
                                                                  R"(ptt {"code":"KeyV","down":false})",
                                                                  R"(ptt {"code":"KeyB","down":true})"}));
}

TEST(PushToTalk, SameCodeAgainAndUnbindingNothingChangeNothing) {
  Fixture f;
  for (const std::optional<std::string>& none :
       {std::optional<std::string>{}, std::optional<std::string>{""}})
    EXPECT_EQ(f.bind(none).value_or("?"), "null");
  // Unbinding when nothing is bound must not touch the hook at all.
  EXPECT_EQ(f.hook->installs(), 0);

  ASSERT_TRUE(f.bind("KeyV").ok());
  auto session = f.hook->session();
  EXPECT_EQ(f.bind("KeyV").value_or("?"), "null");
  // Repeating the current code keeps the running session: no second install, and no quit.
  EXPECT_EQ(f.hook->installs(), 1);
  EXPECT_FALSE(session->quit_called());
}

TEST(PushToTalk, UnbindingWhileHeldReleasesAndStopsWatching) {
  Fixture f;
  ASSERT_TRUE(f.bind("Mouse4").ok());
  auto session = f.hook->session();
  f.type(button(2, true));
  ASSERT_EQ(f.page->wait_for(1).size(), 1u);
  ASSERT_EQ(f.bind(std::nullopt).value_or("?"), "null");
  EXPECT_TRUE(session->quit_called());
  // Read without waiting, since the release is already recorded when the unbind returns.
  EXPECT_EQ(texts(f.page->events()), (std::vector<std::string>{R"(ptt {"code":"Mouse4","down":true})",
                                                               R"(ptt {"code":"Mouse4","down":false})"}));
  // A later binding starts from released: its first press is reported.
  ASSERT_TRUE(f.bind("Mouse4").ok());
  f.type(button(2, true));
  // If the held state survived the unbind, this press would pass for a repeat and the third event
  // would not come.
  EXPECT_EQ(f.page->wait_for(3).size(), 3u);
}

TEST(PushToTalk, UnsupportedCodeLeavesTheBindingWorking) {
  Fixture f;
  ASSERT_TRUE(f.bind("KeyV").ok());
  for (const char* code : {"Keyv", "KeyAB", "Key-A", "F25", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto answer = f.bind(std::string(code));
    ASSERT_FALSE(answer.ok()) << code;
    EXPECT_EQ(answer.error(), "unsupported_key") << code;
  }
  // Refused codes never got as far as the hook, so the KeyV session is still the one in use.
  EXPECT_EQ(f.hook->installs(), 1);
  f.type(key(47, false, true));
  EXPECT_EQ(texts(f.page->wait_for(1)), (std::vector<std::string>{R"(ptt {"code":"KeyV","down":true})"}));
}

TEST(PushToTalk, FailedHookLeavesNothingBound) {
  Fixture f;
  ASSERT_TRUE(f.bind("KeyV").ok());
  auto v_session = f.hook->session();
  // From here install() fails, although it still counts the attempt.
  f.hook->set_fail(true);
  auto answer = f.bind("KeyB");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "hook_failed");
  // The old binding is not restored when the new hook fails; its session has been ended.
  EXPECT_TRUE(v_session->quit_called());

  // Nothing is bound: binding again installs a hook, which then works.
  f.hook->set_fail(false);
  ASSERT_TRUE(f.bind("KeyB").ok());
  // Three attempts: KeyV, the refused KeyB and KeyB again. If the failed KeyB had been remembered
  // as bound, the last bind would change nothing and the count would stay at 2.
  EXPECT_EQ(f.hook->installs(), 3);
  f.type(key(48, false, true));
  EXPECT_EQ(texts(f.page->wait_for(1)), (std::vector<std::string>{R"(ptt {"code":"KeyB","down":true})"}));
}

TEST(PushToTalk, FirstBindingFailingStillAllowsALaterOne) {
  Fixture f;
  f.hook->set_fail(true);
  // The command reports its own error text, not the one the hook returned.
  EXPECT_EQ(f.bind("KeyV").error(), "hook_failed");
  f.hook->set_fail(false);
  ASSERT_TRUE(f.bind("KeyV").ok());
  f.type(key(47, false, true));
  EXPECT_EQ(f.page->wait_for(1).size(), 1u);
}

}  // namespace
}  // namespace palvorn
