#pragma once
// A program's name and icon as the desktop presents it: its freedesktop desktop entry (matched
// by executable or by window class), else the executable's file stem; theme icons as PNG files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/thumbs.hpp"

namespace palvorn::share {

struct DesktopEntry {
  std::string name;  // the untranslated Name
  std::string icon;  // the Icon value: a theme name or an absolute path; may be empty
};

// $XDG_DATA_HOME then $XDG_DATA_DIRS, with the standard defaults.
std::vector<std::filesystem::path> xdg_data_dirs();

// Reads the [Desktop Entry] group of one file; none when it is not an application entry or is
// hidden.
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& file);

// Finds the entry of the program at `exe_path` among `data_dirs`/applications: an entry whose
// TryExec or Exec names that executable (by full path, or by file name for a bare command), or
// whose StartupWMClass equals the window's class or instance. Earlier dirs win.
std::optional<DesktopEntry> find_desktop_entry(const std::vector<std::filesystem::path>& data_dirs,
                                               const std::string& exe_path, std::string_view wm_class,
                                               std::string_view wm_instance);

// The last path component up to, not including, its final dot; the whole component when it has
// no dot or only a leading one; none when empty.
std::optional<std::string> file_stem_of(std::string_view path);

// A PNG file for a theme icon name (hicolor sizes nearest 32 first, then pixmaps), or the
// value itself when it is an absolute path to a PNG.
std::optional<std::filesystem::path> find_icon_file(const std::vector<std::filesystem::path>& data_dirs,
                                                    const std::string& icon);

}  // namespace palvorn::share
