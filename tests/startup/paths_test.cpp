/*
 * Checks how the per-user folders are derived from environment variables and from the
 * user-dirs.dirs file. Each test builds an Env first, which replaces the process environment, then
 * calls the lookups and compares the results with a table of cases. Because the environment is
 * shared by the whole process, an Env must live as long as the calls that depend on it, and two
 * with overlapping lifetimes must be destroyed in reverse order.
 */
#include "startup/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace palvorn {
namespace {

namespace fs = std::filesystem;

// Sets the XDG variables and HOME for one test and restores them afterwards.
class Env {
 public:
  // A name missing from `values` is unset, not left alone, so the machine's own XDG settings
  // cannot leak into a test that lists only HOME.
  explicit Env(std::map<std::string, std::optional<std::string>> values) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* old = ::getenv(name);
      // The old value is copied into a string before set() runs, since setenv may invalidate the
      // pointer that getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, values.count(name) ? values[name] : std::nullopt);
    }
  }
  ~Env() {
    for (auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using Folder = std::optional<fs::path>;

TEST(Paths, ConfigDataAndCacheFoldersFollowTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> home, config, data, cache;
    Folder want_config, want_data, want_cache;
  };
  // Without HOME only a folder whose XDG variable is absolute can be found: in the fourth case
  // config and cache resolve and data gives none. A relative HOME counts as no HOME.
  const Case cases[] = {
      {"/home/u", std::nullopt, std::nullopt, std::nullopt, "/home/u/.config/com.velmora.desktop",
       "/home/u/.local/share/com.velmora.desktop", "/home/u/.cache/com.velmora.desktop"},
      {"/home/u", "/xdg/config", "/xdg/data", "/xdg/cache", "/xdg/config/com.velmora.desktop",
       "/xdg/data/com.velmora.desktop", "/xdg/cache/com.velmora.desktop"},
      // Empty or relative values are ignored.
      {"/home/u", "", "relative/data", "relative/cache", "/home/u/.config/com.velmora.desktop",
       "/home/u/.local/share/com.velmora.desktop", "/home/u/.cache/com.velmora.desktop"},
      {std::nullopt, "/xdg/config", std::nullopt, "/xdg/cache", "/xdg/config/com.velmora.desktop",
       std::nullopt, "/xdg/cache/com.velmora.desktop"},
      {"relative-home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so its destructor restores the real environment before the next
    // case saves it.
    Env env({{"HOME", c.home},
             {"XDG_CONFIG_HOME", c.config},
             {"XDG_DATA_HOME", c.data},
             {"XDG_CACHE_HOME", c.cache}});
    SCOPED_TRACE(c.home.value_or("(no HOME)") + " " + c.config.value_or("(no config)"));
    EXPECT_EQ(user_config_folder("com.velmora.desktop"), c.want_config);
    EXPECT_EQ(webview_data_folder("com.velmora.desktop"), c.want_data);
    EXPECT_EQ(user_cache_folder("com.velmora.desktop"), c.want_cache);
  }
}

TEST(Paths, DownloadFolderComesFromUserDirsElseHomeDownloads) {
  std::string tmpl = (fs::temp_directory_path() / "palvorn-paths-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `home` may be copied from `tmpl` only after
  // this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  const fs::path config = home / "cfg";
  fs::create_directories(config);
  Env env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});

  EXPECT_EQ(user_download_folder(), home / "Downloads");  // no user-dirs.dirs

  // These cases also fix that the last of two assignments wins, that an escaped quote is
  // unescaped, and that "$HOME/" gives the home folder without a trailing separator, which would
  // make the paths unequal.
  const std::pair<std::string, fs::path> cases[] = {
      {"# written by "
       "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fichiers\"\n",
       home / "Fichiers"},
      {"XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      // Values that are neither "$HOME/..." nor absolute, and unterminated ones, are ignored.
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open\n", home / "Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", home / "Downloads"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // lookup reads it.
    std::ofstream(config / "user-dirs.dirs", std::ios::trunc) << text;
    EXPECT_EQ(user_download_folder(), want);
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace palvorn
