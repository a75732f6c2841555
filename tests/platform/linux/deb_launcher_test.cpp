// The deb installer start: what reaches the shell is fixed text; paths and arguments travel as
// parameters, and the package travels as a descriptor, never by name.
#include "platform/linux/deb_launcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "updates/installer_file.hpp"

namespace palvorn {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& p, const std::string& text) {
  std::ofstream(p) << "#!/bin/sh\n" << text;
  fs::permissions(p, fs::perms::owner_all);
}

TEST(Install, DebCommandKeepsPathsOutOfTheScript) {
  InstallerStart start{InstallerKind::deb, 7, "passive", {}, true, {"--autostart", "$(touch /tmp/owned)"}};
  auto argv = deb_install_command(start, "/opt/palvorn/palvorn", "/usr/bin/apt-get", true);
  ASSERT_GE(argv.size(), 9u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[2].find("apt-get"), std::string::npos);  // values travel as parameters only
  EXPECT_NE(argv[2].find("pkexec /bin/sh -c"), std::string::npos);
  EXPECT_EQ(argv[4].find("apt-get"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 5, argv.end()),
            (std::vector<std::string>{"1", "/usr/bin/apt-get", "apt", "/opt/palvorn/palvorn", "--autostart",
                                      "$(touch /tmp/owned)"}));
  auto dpkg = deb_install_command(start, "/p", "/usr/bin/dpkg", false);
  EXPECT_EQ(dpkg[6], "/usr/bin/dpkg");
  EXPECT_EQ(dpkg[7], "dpkg");
}

// The whole start, with pkexec and the package manager stood in for by scripts that run as this
// user: the package manager gets a copy of the verified bytes, in a fresh folder of its own, even
// after another file took the installer's name; the copy is gone afterwards.
TEST(Install, DebStartInstallsTheBytesOfTheDescriptor) {
  std::string pattern = (fs::temp_directory_path() / "palvorn-deb-launcher-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path bin = dir / "bin", record = dir / "record";
  fs::create_directories(bin);
  fs::create_directories(record);
  write_script(bin / "pkexec", "exec \"$@\"\n");
  write_script(bin / "apt-get", "rec='" + record.string() +
                                    "'\n"
                                    "printf '%s\\n' \"$@\" > \"$rec/args.part\"\n"
                                    "for last; do :; done\n"
                                    "cat \"$last\" > \"$rec/installed\"\n"
                                    "stat -c %a \"$(dirname \"$last\")\" > \"$rec/folder-mode\"\n"
                                    "printf '%s' \"$last\" > \"$rec/path\"\n"
                                    "mv \"$rec/args.part\" \"$rec/args\"\n");
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path ? old_path : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

  const std::string verified = "!<arch>\ndebian-binary   2.0\nthe verified package";
  auto file =
      installer_file_holding(dir / "cache", std::vector<std::uint8_t>(verified.begin(), verified.end()));
  ASSERT_TRUE(file.ok()) << file.error();
  auto fd = file.value()->open_read_only();
  ASSERT_TRUE(fd.ok());
  // Another package under the installer's name.
  std::ofstream(file.value()->path().string() + ".new") << "!<arch>\ndebian-binary   2.0\nanother package";
  fs::rename(file.value()->path().string() + ".new", file.value()->path());

  DebInstallerLauncher launcher(bin / "apt-get", bin / "dpkg");
  InstallerStart start{InstallerKind::deb, fd.value(), "passive", {}, false, {}};
  auto started = launcher.start(start);
  close(fd.value());
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(started.ok()) << started.error();

  // The helper runs detached; bounded by a slow machine, not by the install.
  for (int i = 0; i < 6000 && !fs::exists(record / "args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record / "args"));
  const fs::path copy = read_file(record / "path");
  EXPECT_EQ(read_file(record / "args"), "install\n-y\n--allow-downgrades\n" + copy.string() + "\n");
  EXPECT_EQ(copy.extension(), ".deb");
  EXPECT_NE(copy.parent_path(), file.value()->folder());
  EXPECT_EQ(read_file(record / "installed"), verified);
  EXPECT_EQ(read_file(record / "folder-mode"), "700\n");
  for (int i = 0; i < 6000 && fs::exists(copy.parent_path()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(copy.parent_path()));

  file.value().reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace palvorn
