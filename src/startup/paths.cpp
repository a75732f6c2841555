#include "startup/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace palvorn {
namespace {

using std::filesystem::path;

// An environment variable that holds an absolute path; relative or empty values are ignored,
// as the base-directory rules ask.
std::optional<path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// $<name>, or $HOME joined with `fallback` when the variable gives no absolute path.
std::optional<path> base_folder(const char* name, const char* fallback) {
  if (auto p = absolute_env(name)) return p;
  if (auto home = absolute_env("HOME")) return *home / fallback;
  return std::nullopt;
}

std::optional<path> config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }

// The value of `XDG_DOWNLOAD_DIR="..."` in user-dirs.dirs. The file is a shell fragment whose
// values are "$HOME/..." or an absolute path, with backslash escapes inside the quotes.
std::optional<path> download_dir_from(const path& user_dirs, const std::optional<path>& home) {
  std::ifstream in(user_dirs);
  if (!in) return std::nullopt;
  std::optional<path> found;
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    std::string_view v(value);
    path result;
    if (v == "$HOME" || v.starts_with("$HOME/")) {
      if (!home) continue;
      v.remove_prefix(5);
      while (v.starts_with('/')) v.remove_prefix(1);
      result = v.empty() ? *home : *home / v;
    } else if (v.starts_with('/')) {
      result = path(v);
    } else {
      continue;
    }
    found = result;  // as with the shell, a later assignment wins
  }
  return found;
}

}  // namespace

std::optional<path> user_config_folder(std::string_view identifier) {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<path> webview_data_folder(std::string_view identifier) {
  auto base = base_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<path> user_cache_folder(std::string_view identifier) {
  auto base = base_folder("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<path> user_download_folder() {
  auto home = absolute_env("HOME");
  if (auto config = config_home()) {
    if (auto dir = download_dir_from(*config / "user-dirs.dirs", home)) return dir;
  }
  if (home) return *home / "Downloads";
  return std::nullopt;
}

}  // namespace palvorn
