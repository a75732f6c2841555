// Root with the web view's sandbox on gets the client's own line; every way the engine accepts
// to run without the sandbox, and any other user, passes.
#include "startup/root_sandbox.hpp"

#include <gtest/gtest.h>

namespace palvorn {
namespace {

struct Case {
  const char* name;
  unsigned uid;
  const char* disable_sandbox;
  const char* chromium_flags;
  std::vector<std::string> args;
  bool refused;
};

TEST(RootSandbox, RefusesRootOnlyWithTheSandboxOn) {
  const Case cases[] = {
      {"root, nothing set", 0, nullptr, nullptr, {}, true},
      {"root, --autostart", 0, nullptr, nullptr, {"--autostart"}, true},
      {"root, other engine flags", 0, nullptr, "--disable-gpu --no-sandboxes", {}, true},
      // A bare --no-sandbox argument does not reach the engine.
      {"root, bare --no-sandbox argument", 0, nullptr, nullptr, {"--no-sandbox"}, true},
      {"root, --no-sandbox before the marker", 0, nullptr, nullptr, {"--no-sandbox", "--webEngineArgs"}, true},
      {"root, variable set to 1", 0, "1", nullptr, {}, false},
      {"root, variable set but empty", 0, "", nullptr, {}, false},
      {"root, variable set to 0", 0, "0", nullptr, {}, false},
      {"root, --no-sandbox among the flags", 0, nullptr, "--disable-gpu  --no-sandbox", {}, false},
      {"root, --no-sandbox after the marker", 0, nullptr, nullptr, {"--webEngineArgs", "--no-sandbox"}, false},
      {"a user", 1000, nullptr, nullptr, {}, false},
  };
  for (const auto& c : cases) {
    auto problem = root_without_sandbox(c.uid, c.disable_sandbox, c.chromium_flags, c.args);
    EXPECT_EQ(problem.has_value(), c.refused) << c.name;
    if (problem) {
      EXPECT_EQ(*problem, kRootWithoutSandbox) << c.name;
    }
  }
}

}  // namespace
}  // namespace palvorn
