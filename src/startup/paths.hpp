#pragma once
// Where the client keeps its files on a freedesktop system. Each folder is named after the
// application identifier; a folder is absent when the environment gives no absolute base for it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace palvorn {

// $XDG_CONFIG_HOME (default ~/.config) joined with `identifier`. Holds the settings file and
// the window-placement file.
std::optional<std::filesystem::path> user_config_folder(std::string_view identifier);

// $XDG_DATA_HOME (default ~/.local/share) joined with `identifier`: the web view's own data.
std::optional<std::filesystem::path> webview_data_folder(std::string_view identifier);

// $XDG_CACHE_HOME (default ~/.cache) joined with `identifier`: a downloaded update waits there
// for its install, out of reach of the cleaners that empty the temporary folders.
std::optional<std::filesystem::path> user_cache_folder(std::string_view identifier);

// The user's download folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/Downloads. Read anew on every call, so a change made while the client runs is seen.
std::optional<std::filesystem::path> user_download_folder();

}  // namespace palvorn
