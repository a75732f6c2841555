// The deb installer start: what reaches the shell is fixed text; paths and arguments travel as
// parameters.
#include "platform/linux/deb_launcher.hpp"

#include <gtest/gtest.h>

namespace palvorn {
namespace {

TEST(Install, DebCommandKeepsPathsOutOfTheScript) {
  InstallerStart start{InstallerKind::deb,
                       "/tmp/d x/installer-1.deb",
                       "/tmp/d x",
                       "passive",
                       {},
                       true,
                       {"--autostart", "$(touch /tmp/owned)"}};
  auto argv = deb_install_command(start, "/opt/palvorn/palvorn", true);
  ASSERT_GE(argv.size(), 9u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[2].find("/tmp/d x"), std::string::npos);  // values travel as parameters only
  EXPECT_NE(argv[2].find("pkexec /usr/bin/apt-get install"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()),
            (std::vector<std::string>{"/tmp/d x/installer-1.deb", "/tmp/d x", "1", "apt",
                                      "/opt/palvorn/palvorn", "--autostart", "$(touch /tmp/owned)"}));
  EXPECT_EQ(deb_install_command(start, "/p", false)[7], "dpkg");
}

}  // namespace
}  // namespace palvorn
