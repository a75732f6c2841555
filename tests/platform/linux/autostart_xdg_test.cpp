/*
 * Tests autostart on Linux, where each level, machine or user, has one desktop entry file that
 * holds both the command and an optional approval value. The fixture points a store at folders
 * under a temporary root, so the tests read and write real files without touching the session's
 * own. Some tests go through Autostart, which combines the two levels into enable, disable and
 * is_enabled, while others call the store directly to check single faults. The last two tests
 * cover the quoting of the command and the choice of folders from the environment.
 */
#include "platform/linux/autostart_xdg.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using Kind = AutostartFault::Kind;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kMachine = AutostartLevel::machine;
constexpr auto kUser = AutostartLevel::user;

class XdgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own root, even when several test
    // processes run at once.
    root = fs::temp_directory_path() / ("palvorn-autostart-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Neither folder exists yet, so the store has to create them on its first write.
    store = std::make_shared<XdgAutostartStore>(root / "etc/xdg/autostart", root / "home/.config/autostart",
                                                "Palvorn");
  }
  void TearDown() override { fs::remove_all(root); }

  // Only for a level that has a folder: the path is optional and is dereferenced without a check.
  fs::path entry(AutostartLevel level) { return *store->entry_path(level); }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static Kind kind_of(const std::optional<AutostartFault>& fault) {
    return fault ? fault->kind : Kind::other;
  }

  fs::path root;
  std::shared_ptr<XdgAutostartStore> store;
};

// The approval value is stored as hexadecimal text, two digits a byte, so these 24 digits are read
// back as 12 bytes.
const std::string kVetoed =
    "[Desktop Entry]\nType=Application\nName=Palvorn\nExec=/usr/bin/palvorn --autostart\n"
    "X-Palvorn-StartupApproved=030000000102030405060708\n";

TEST_F(XdgStoreTest, EnableWritesTheMachineEntryAndDisableRemovesIt) {
  Autostart autostart(store, "/opt/palvorn/palvorn");
  // No entry at either level is a plain "no", not an error.
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(entry(kMachine), root / "etc/xdg/autostart/Palvorn.desktop");
  EXPECT_EQ(read(entry(kMachine)),
            "[Desktop Entry]\nType=Application\nName=Palvorn\nExec=/opt/palvorn/palvorn --autostart\n");
  EXPECT_FALSE(fs::exists(entry(kUser)));
  EXPECT_EQ(autostart.is_enabled().value(), true);
  // No temporary file is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry(kMachine).parent_path()), fs::directory_iterator()),
            1);

  // Enable writes only the machine entry, so a user entry is planted by hand to show that disable
  // clears both levels.
  write(entry(kUser), "[Desktop Entry]\nType=Application\nName=Palvorn\nExec=palvorn --autostart\n");
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry(kMachine)));
  EXPECT_FALSE(fs::exists(entry(kUser)));
  EXPECT_EQ(autostart.is_enabled().value(), false);
  EXPECT_TRUE(autostart.disable());  // nothing there is success too
}

TEST_F(XdgStoreTest, ApprovalKeyIsReadWrittenOnlyWhenPresentAndKeptAsAVeto) {
  EXPECT_EQ(kind_of(store->write_approval(kUser, Bytes{2, 0})), Kind::not_found);  // no entry
  // The store's write and delete calls return an optional fault, so ASSERT_FALSE here means
  // success. Autostart's enable and disable return results that are true on success.
  ASSERT_FALSE(store->write_run(kUser, "/usr/bin/palvorn", "--autostart"));
  EXPECT_EQ(kind_of(store->write_approval(kUser, Bytes{2, 0})), Kind::not_found);  // no key
  EXPECT_EQ(std::get<AutostartFault>(store->read_approval(kUser)).kind, Kind::not_found);

  write(entry(kUser), kVetoed);
  EXPECT_EQ(std::get<Bytes>(store->read_approval(kUser)), (Bytes{3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  Autostart autostart(store, "/usr/bin/palvorn");
  // The command is present, but the approval value beginning with 3 overrides it.
  EXPECT_EQ(autostart.is_enabled().value(), false);

  // Deleting the Run value keeps the veto in a stub the session ignores.
  ASSERT_FALSE(store->delete_run(kUser));
  // The Exec line is gone and Hidden=true takes its place, while the approval value survives
  // unchanged. The stub therefore reads as having no command but still having a veto.
  EXPECT_EQ(read(entry(kUser)),
            "[Desktop Entry]\nType=Application\nName=Palvorn\nHidden=true\n"
            "X-Palvorn-StartupApproved=030000000102030405060708\n");
  EXPECT_EQ(std::get<AutostartFault>(store->read_run(kUser)).kind, Kind::not_found);
  EXPECT_EQ(std::get<Bytes>(store->read_approval(kUser)).size(), 12u);

  // Enabling with the key present writes the enabled value and the command back.
  ASSERT_FALSE(store->write_run(kUser, "/usr/bin/palvorn", "--autostart"));
  // This succeeds only if the write_run before it kept the key, because write_approval refuses to
  // add one that is missing.
  ASSERT_FALSE(store->write_approval(kUser, startup_approved_enabled_value()));
  EXPECT_EQ(read(entry(kUser)),
            "[Desktop Entry]\nType=Application\nName=Palvorn\nExec=/usr/bin/palvorn --autostart\n"
            "X-Palvorn-StartupApproved=020000000000000000000000\n");

  // An allowing value is worth no stub: the entry goes.
  ASSERT_FALSE(store->delete_run(kUser));
  EXPECT_FALSE(fs::exists(entry(kUser)));
}

TEST_F(XdgStoreTest, FaultsAreTold) {
  // A folder in the entry's place is an error, not an absent entry.
  fs::create_directories(entry(kMachine));
  EXPECT_EQ(std::get<AutostartFault>(store->read_run(kMachine)).kind, Kind::other);
  Autostart autostart(store, "/usr/bin/palvorn");
  // The result carries an error and no value, which is different from the value false that a
  // missing entry gives.
  EXPECT_FALSE(autostart.is_enabled());
  fs::remove(entry(kMachine));

  // A malformed approval value is an error too.
  write(entry(kMachine), "[Desktop Entry]\nExec=x\nX-Palvorn-StartupApproved=02zz\n");
  // The digits "zz" are not hexadecimal. The fault is not not_found, so a damaged value cannot
  // pass for an absent one.
  EXPECT_EQ(std::get<AutostartFault>(store->read_approval(kMachine)).kind, Kind::other);

  // Keys outside the main group do not count.
  write(entry(kMachine), "[Desktop Action x]\nExec=x\n");
  EXPECT_EQ(std::get<AutostartFault>(store->read_run(kMachine)).kind, Kind::not_found);

  // No user folder known: nothing to read or delete, and no place to write.
  XdgAutostartStore homeless(root / "machine", std::nullopt, "Palvorn");
  // Without a folder the user level behaves as empty: reading finds nothing, and deleting succeeds
  // because there is nothing to remove.
  EXPECT_EQ(std::get<AutostartFault>(homeless.read_run(kUser)).kind, Kind::not_found);
  EXPECT_FALSE(homeless.delete_run(kUser));
  EXPECT_EQ(kind_of(homeless.write_run(kUser, "/p", "--autostart")), Kind::other);
}

// Two layers of escaping add up. Inside quotes a dollar sign gets a backslash, and the desktop
// file's own string rules double that backslash, so a$b ends up with two. A backslash in the path
// becomes two and then four. A percent sign is doubled because it would start a field code, but it
// needs no quotes.
TEST_F(XdgStoreTest, ExecValueQuotesWhatTheSyntaxReserves) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/palvorn", "/usr/bin/palvorn --autostart"},
      {"/opt/Palvorn App/palvorn", "\"/opt/Palvorn App/palvorn\" --autostart"},
      {"/opt/a$b/p", "\"/opt/a\\\\$b/p\" --autostart"},
      {"/opt/100%/p", "/opt/100%%/p --autostart"},
      {"/opt/x\"y/p", "\"/opt/x\\\\\"y/p\" --autostart"},
      {"/opt/back\\slash/p", "\"/opt/back\\\\\\\\slash/p\" --autostart"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program, "--autostart"), c.exec) << c.program;
}

TEST(XdgSession, FoldersAndProgram) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  // Every check builds a new store after the environment has been changed, so the folders are
  // worked out from the current values.
  EXPECT_EQ(*session_autostart_store("Palvorn")->entry_path(kUser), "/tmp/cfg/autostart/Palvorn.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(*session_autostart_store("Palvorn")->entry_path(kUser),
            "/home/someone/.config/autostart/Palvorn.desktop");
  // The machine folder stays the same although HOME and XDG_CONFIG_HOME have both been changed.
  EXPECT_EQ(*session_autostart_store("Palvorn")->entry_path(kMachine), "/etc/xdg/autostart/Palvorn.desktop");
  // A variable that was unset before is removed again, because setting it to an empty string would
  // not be the same state.
  saved_config ? ::setenv("XDG_CONFIG_HOME", saved_config, 1) : ::unsetenv("XDG_CONFIG_HOME");
  saved_home ? ::setenv("HOME", saved_home, 1) : ::unsetenv("HOME");

  auto program = current_executable_path();
  ASSERT_TRUE(program);
  EXPECT_TRUE(program.value().is_absolute());
  // Ties the test to its build target: it has to run from an executable with exactly this name.
  EXPECT_EQ(program.value().filename(), "autostart_xdg_test");
}

}  // namespace
}  // namespace palvorn
