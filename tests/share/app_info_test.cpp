/*
 * Checks the lookups that tie a running program to its desktop entry and icon, along with the stem
 * and data folder helpers they sit beside. The fixture builds a small home and system data tree on
 * disk for each test and passes both roots in, so the machine's installed applications play no
 * part. The last two tests need no files: one works on path strings, the other on environment
 * variables.
 */
#include "share/app_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace palvorn::share {
namespace {
namespace fs = std::filesystem;

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; clearing first removes what an aborted
    // run with the same id left behind.
    root_ = fs::temp_directory_path() / ("palvorn-apps-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/applications/sub");
    fs::create_directories(root_ / "sys/applications");
    fs::create_directories(root_ / "sys/icons/hicolor/48x48/apps");
    fs::create_directories(root_ / "sys/pixmaps");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // lookup reads it.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::vector<fs::path> dirs() const { return {root_ / "home", root_ / "sys"}; }
  fs::path root_;
};

TEST_F(DesktopEntries, MatchedByExecutableOrWindowClassFirstDirWins) {
  write(root_ / "sys/applications/editor.desktop",
        "[Desktop Entry]\nType=Application\nName=Text Editor\nIcon=editor\nExec=/usr/bin/editor %F\n"
        "[Desktop Action new]\nName=Wrong\n");
  write(root_ / "home/applications/sub/viewer.desktop",
        "[Desktop Entry]\nType=Application\nName=Photo Viewer\nExec=\"viewer\" "
        "--open\nStartupWMClass=Photos\n");
  write(root_ / "sys/applications/hidden.desktop",
        "[Desktop Entry]\nType=Application\nName=Gone\nExec=/usr/bin/gone\nHidden=true\n");
  write(root_ / "sys/applications/link.desktop",
        "[Desktop Entry]\nType=Link\nName=Site\nExec=/usr/bin/site\n");

  auto e = find_desktop_entry(dirs(), "/usr/bin/editor", "", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Text Editor");
  EXPECT_EQ(e->icon, "editor");
  ASSERT_TRUE(find_desktop_entry(dirs(), "/opt/bin/viewer", "", ""));  // bare command: by file name
  EXPECT_EQ(find_desktop_entry(dirs(), "/opt/x/other", "Photos", "")->name, "Photo Viewer");
  EXPECT_EQ(find_desktop_entry(dirs(), "/opt/x/other", "", "Photos")->name, "Photo Viewer");
  // Both Exec lines equal the path asked for, so only Hidden=true and Type=Link can rule these
  // entries out.
  EXPECT_FALSE(find_desktop_entry(dirs(), "/usr/bin/gone", "", ""));
  EXPECT_FALSE(find_desktop_entry(dirs(), "/usr/bin/site", "", ""));
  // A longer file name is no match for editor, and the window class compares by case: photos is
  // not Photos.
  EXPECT_FALSE(find_desktop_entry(dirs(), "/usr/bin/editor2", "photos", ""));
}

TEST_F(DesktopEntries, ThemeIconsAsPngFiles) {
  write(root_ / "sys/icons/hicolor/48x48/apps/editor.png", "x");
  write(root_ / "sys/pixmaps/legacy.png", "x");
  EXPECT_EQ(find_icon_file(dirs(), "editor"), root_ / "sys/icons/hicolor/48x48/apps/editor.png");
  EXPECT_EQ(find_icon_file(dirs(), "legacy"), root_ / "sys/pixmaps/legacy.png");
  EXPECT_EQ(find_icon_file(dirs(), (root_ / "sys/pixmaps/legacy.png").string()),
            root_ / "sys/pixmaps/legacy.png");
  EXPECT_FALSE(find_icon_file(dirs(), "missing"));
  // Joined onto sys/pixmaps this would reach the existing legacy.png, so the name itself has to be
  // refused.
  EXPECT_FALSE(find_icon_file(dirs(), "../pixmaps/legacy"));
  EXPECT_FALSE(find_icon_file(dirs(), ""));
}

TEST(FileStem, LastComponentUpToTheFinalDot) {
  EXPECT_EQ(file_stem_of("/opt/tools/tool.exe"), "tool");
  EXPECT_EQ(file_stem_of("/usr/bin/archive.tar.gz"), "archive.tar");
  EXPECT_EQ(file_stem_of("/usr/bin/.hidden"), ".hidden");
  EXPECT_EQ(file_stem_of("/usr/bin/plain"), "plain");
  EXPECT_FALSE(file_stem_of("/usr/bin/"));
}

TEST(XdgDataDirs, HomeFirstThenSystemDefaults) {
  ::setenv("XDG_DATA_HOME", "/h/data", 1);
  ::unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(xdg_data_dirs(), (std::vector<fs::path>{"/h/data", "/usr/local/share", "/usr/share"}));
  ::setenv("XDG_DATA_DIRS", "/a:relative::/b", 1);
  // The relative and the empty entry are dropped, and the defaults no longer appear once the
  // variable is set.
  EXPECT_EQ(xdg_data_dirs(), (std::vector<fs::path>{"/h/data", "/a", "/b"}));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace palvorn::share
