/*
 * Checks the rules by which Autostart registers the client at machine or user level and decides
 * whether it will start. The tests run against an in-memory store whose two levels hold a run
 * value and an approval value, and whose faults can be switched on one by one. A test sets up the
 * levels, calls Autostart, then looks at both the answer and what is left in the store. An entry
 * counts as enabled when a run value exists and no approval value vetoes it.
 */
#include <gtest/gtest.h>

#include <map>

#include "autostart/autostart.hpp"

namespace palvorn {
namespace {

using Kind = AutostartFault::Kind;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kMachine = AutostartLevel::machine;
constexpr auto kUser = AutostartLevel::user;

// The last eight bytes are all zero, which counts as approval. In kDisabledByUser they are not,
// which counts as a veto.
const Bytes kEnabled = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kDisabledByUser = {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};

// Two levels of registration, each with an optional approval container. `denied` makes every
// write and delete at a level fail with access denied, as for a client that is not elevated.
class FakeStore : public AutostartStore {
 public:
  // A fresh level has an approval container but no run value, no approval value and no faults, so
  // a test sets just what differs.
  struct Level {
    std::optional<std::string> run;
    bool approval_container = true;
    std::optional<Bytes> approval;
    bool denied = false;
    std::optional<AutostartFault> read_error;
    std::optional<AutostartFault> approval_read_error;
  };
  std::map<AutostartLevel, Level> levels{{kMachine, {}}, {kUser, {}}};

  // An injected fault wins over a stored value. An absent value is reported as a not_found fault,
  // which callers must tell apart from a real read failure.
  AutostartRead<std::string> read_run(AutostartLevel l) override {
    auto& level = levels[l];
    if (level.read_error) return *level.read_error;
    if (!level.run) return AutostartFault{Kind::not_found, "absent"};
    return *level.run;
  }
  // Stores the text that windows_run_value builds, so tests can compare it with kRunValue on
  // whatever platform they run.
  std::optional<AutostartFault> write_run(AutostartLevel l, const std::filesystem::path& program,
                                          std::string_view argument) override {
    auto& level = levels[l];
    if (level.denied) return denied();
    level.run = windows_run_value(program, argument);
    return std::nullopt;
  }
  // Deleting a value that is not there succeeds, so disabling does not depend on which levels were
  // registered.
  std::optional<AutostartFault> delete_run(AutostartLevel l) override {
    auto& level = levels[l];
    if (level.denied) return denied();
    level.run.reset();
    return std::nullopt;
  }
  // read_error breaks both reads of a level, approval_read_error just this one. A missing
  // container and a missing value look the same to the caller: not_found.
  AutostartRead<Bytes> read_approval(AutostartLevel l) override {
    auto& level = levels[l];
    if (level.read_error) return *level.read_error;
    if (level.approval_read_error) return *level.approval_read_error;
    if (!level.approval_container || !level.approval) return AutostartFault{Kind::not_found, "absent"};
    return *level.approval;
  }
  // Access is checked before the container, so a denied level answers access_denied even when it
  // has no container. A missing container is not created by the write.
  std::optional<AutostartFault> write_approval(AutostartLevel l,
                                               std::span<const std::uint8_t> bytes) override {
    auto& level = levels[l];
    if (level.denied) return denied();
    if (!level.approval_container) return AutostartFault{Kind::not_found, "no container"};
    level.approval = Bytes(bytes.begin(), bytes.end());
    return std::nullopt;
  }

  static AutostartFault denied() { return {Kind::access_denied, "Access is denied."}; }
};

// The store is shared with Autostart, so a test can change levels after construction and still see
// what was written. It must stay declared before autostart, whose initialiser uses it.
struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  Autostart autostart{store, "C:/Program Files/Palvorn/Palvorn.exe"};
  FakeStore::Level& machine() { return store->levels[kMachine]; }
  FakeStore::Level& user() { return store->levels[kUser]; }
  // What set_autostart does: change, then ask.
  Result<bool> set(bool on) {
    auto changed = on ? autostart.enable() : autostart.disable();
    // Carries over the text alone, so the error kind becomes 0 here.
    if (!changed) return Error{changed.error()};
    return autostart.is_enabled();
  }
};

const std::string kRunValue = "C:/Program Files/Palvorn/Palvorn.exe --autostart";

TEST(AutostartRules, EnableFallsBackToTheUserLevelWhenAccessIsDenied) {
  Fixture f;
  f.machine().denied = true;
  f.user().approval = kDisabledByUser;
  EXPECT_EQ(f.set(true).value(), true);
  EXPECT_EQ(f.machine().run, std::nullopt);
  EXPECT_EQ(f.user().run, kRunValue);
  EXPECT_EQ(f.user().approval, kEnabled);  // the user's veto is overwritten
}

// The machine level accepts the write, so the user level is not touched. enable() succeeds, yet
// the answer is false because the user's approval value still vetoes the machine entry.
TEST(AutostartRules, ElevatedEnableLeavesTheUsersVetoInPlace) {
  Fixture f;
  f.user().approval = kDisabledByUser;
  EXPECT_EQ(f.set(true).value(), false);
  EXPECT_EQ(f.machine().run, kRunValue);
  EXPECT_EQ(f.machine().approval, kEnabled);
  EXPECT_EQ(f.user().run, std::nullopt);
  EXPECT_EQ(f.user().approval, kDisabledByUser);
}

// The approval write fails with not_found here, and enable() must not treat that as an error. The
// missing approval then counts as consent when the state is read back.
TEST(AutostartRules, EnableWithoutAnApprovalContainerIsComplete) {
  Fixture f;
  f.machine().approval_container = false;
  EXPECT_EQ(f.set(true).value(), true);
  EXPECT_EQ(f.machine().approval, std::nullopt);
}

TEST(AutostartRules, OtherFailuresDoNotFallBack) {
  struct OtherFailure : FakeStore {
    std::optional<AutostartFault> write_run(AutostartLevel l, const std::filesystem::path& p,
                                            std::string_view a) override {
      // The user level would accept a write, so the absent user run value at the end proves that
      // enable() stopped at this fault. Access denied leads to the fallback; a fault of kind other
      // does not.
      if (l == kMachine) return AutostartFault{Kind::other, "disk full"};
      return FakeStore::write_run(l, p, a);
    }
  };
  auto store = std::make_shared<OtherFailure>();
  Autostart autostart(store, "/usr/bin/palvorn");
  auto result = autostart.enable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk full");
  EXPECT_EQ(store->levels[kUser].run, std::nullopt);

  // Denied at both levels: the user level's error is the answer.
  Fixture both;
  both.machine().denied = both.user().denied = true;
  auto denied = both.set(true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Access is denied.");
}

// Keeping the approvals means a user's veto survives being switched off and still applies to a
// later machine-level enable.
TEST(AutostartRules, DisableRemovesBothRunValuesButNotTheApprovals) {
  Fixture f;
  f.machine().run = f.user().run = kRunValue;
  f.user().approval = kDisabledByUser;
  EXPECT_EQ(f.set(false).value(), false);
  EXPECT_EQ(f.machine().run, std::nullopt);
  EXPECT_EQ(f.user().run, std::nullopt);
  EXPECT_EQ(f.user().approval, kDisabledByUser);
}

TEST(AutostartRules, DisableWithoutAccessToTheMachineLevelStillAnswersItsEntry) {
  Fixture f;
  f.machine().run = f.user().run = kRunValue;
  f.machine().denied = true;
  // The delete at machine level is denied, but the call still succeeds and the user entry is
  // removed. The value tells whether the client will start, not whether the request was fully
  // carried out.
  EXPECT_EQ(f.set(false).value(), true);  // the machine's entry still starts the client
  EXPECT_EQ(f.machine().run, kRunValue);
  EXPECT_EQ(f.user().run, std::nullopt);
}

TEST(AutostartRules, IsEnabledReadsBothLevels) {
  struct Case {
    const char* name;
    bool machine_run, user_run;
    std::optional<Bytes> machine_approval, user_approval;
    bool expected;
  } cases[] = {
      {"nothing registered", false, false, std::nullopt, std::nullopt, false},
      {"user entry", false, true, std::nullopt, std::nullopt, true},
      {"machine entry", true, false, std::nullopt, std::nullopt, true},
      {"vetoed by machine", true, false, kDisabledByUser, kEnabled, false},
      {"vetoed by user", true, false, kEnabled, kDisabledByUser, false},
      {"veto alone does not register", false, false, kEnabled, kEnabled, false},
      {"short data allows", false, true, std::nullopt, Bytes{3, 1, 1, 1, 1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps values from one row out of the next.
    Fixture f;
    if (c.machine_run) f.machine().run = kRunValue;
    if (c.user_run) f.user().run = kRunValue;
    f.machine().approval = c.machine_approval;
    f.user().approval = c.user_approval;
    EXPECT_EQ(f.autostart.is_enabled().value(), c.expected);
  }

  Fixture broken;
  broken.user().run = kRunValue;
  // A fault other than not_found is passed on as an error, although the user entry alone could
  // have given an answer.
  broken.machine().read_error = AutostartFault{Kind::other, "read failed"};
  auto result = broken.autostart.is_enabled();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "read failed");

  // The machine's veto settles it: the user's approval value is not read, so its fault is moot.
  Fixture vetoed;
  vetoed.machine().run = kRunValue;
  vetoed.machine().approval = kDisabledByUser;
  vetoed.user().approval_read_error = AutostartFault{Kind::other, "read failed"};
  auto answer = vetoed.autostart.is_enabled();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer.value());
}

TEST(AutostartRules, ApprovalBytes) {
  auto enabled = startup_approved_enabled_value();
  EXPECT_EQ(Bytes(enabled.begin(), enabled.end()), kEnabled);
  struct Case {
    Bytes bytes;
    bool allows;
  } cases[] = {
      {{}, true},
      {{1, 1, 1, 1, 1, 1, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{0, 0, 0, 0, 0, 0, 0, 1}, false},
      {kEnabled, true},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},  // only the last 8 bytes count
      {kDisabledByUser, false},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, false},
  };
  // The eight bytes are counted from the end, not from a fixed offset: in the 13-byte row the
  // closing 9 falls inside them and vetoes, while the leading 3 of the 12-byte row falls outside
  // and is ignored. Data shorter than eight bytes allows, whatever it holds.
  for (const auto& c : cases)
    EXPECT_EQ(startup_approval_allows(c.bytes), c.allows) << ::testing::PrintToString(c.bytes);
  EXPECT_EQ(windows_run_value("C:\\Program Files\\Palvorn\\Palvorn.exe", "--autostart"),
            "C:\\Program Files\\Palvorn\\Palvorn.exe --autostart");
}

}  // namespace
}  // namespace palvorn
