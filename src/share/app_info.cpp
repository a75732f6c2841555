/*
 * Matches a running program to its desktop entry and finds a PNG for an icon name, reading the
 * disk anew on each call. The directory list from xdg_data_dirs feeds both searches, which try
 * directories in order and return the first hit, so earlier directories take precedence. Entry
 * files go through one line parser that rejects unusable entries before any matching. A failed
 * lookup gives nullopt.
 */
#include "share/app_info.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace palvorn::share {
namespace fs = std::filesystem;
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The program of an Exec line: its first word, quotes removed.
std::string exec_program(std::string_view exec) {
  exec = trim(exec);
  std::string out;
  // A backslash inside quotes keeps the next character literally, so "/opt/a \"b\"/run" -x gives
  // /opt/a "b"/run. Without a closing quote the rest of the line is taken.
  if (!exec.empty() && exec.front() == '"') {
    for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
    return out;
  }
  auto end = exec.find_first_of(" \t");
  return std::string(exec.substr(0, end));
}

// An absolute program matches as written or after its symlinks are resolved; exe_path is not
// resolved, so it should already be canonical. A bare name is compared with the file name alone:
// "app" matches /opt/x/app, while "x/app" matches nothing.
bool names_executable(const std::string& program, const std::string& exe_path) {
  if (program.empty()) return false;
  if (program.front() == '/') {
    std::error_code ec;
    if (program == exe_path) return true;
    auto canon = fs::weakly_canonical(program, ec);
    return !ec && canon == fs::path(exe_path);
  }
  return program == fs::path(exe_path).filename().string();
}

struct RawEntry {
  DesktopEntry entry;
  std::string exec, try_exec, wm_class;
};

std::optional<RawEntry> read_raw(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  RawEntry raw;
  bool in_group = false, is_app = false, hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Other groups, such as desktop actions, carry their own Name and Exec, which would
      // overwrite the main ones.
      in_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are compared whole, so a translated "Name[de]" is ignored. A repeated key keeps its
    // last value.
    auto key = trim(l.substr(0, eq));
    auto value = std::string(trim(l.substr(eq + 1)));
    if (key == "Type")
      is_app = value == "Application";
    else if (key == "Name")
      raw.entry.name = value;
    else if (key == "Icon")
      raw.entry.icon = value;
    else if (key == "Exec")
      raw.exec = value;
    else if (key == "TryExec")
      raw.try_exec = value;
    else if (key == "StartupWMClass")
      raw.wm_class = value;
    else if (key == "Hidden")
      hidden = value == "true";
  }
  if (!is_app || hidden || trim(raw.entry.name).empty()) return std::nullopt;
  return raw;
}

}  // namespace

std::vector<fs::path> xdg_data_dirs() {
  std::vector<fs::path> dirs;
  const char* home = std::getenv("HOME");
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/')
    dirs.emplace_back(d);
  else if (home && *home)
    dirs.emplace_back(fs::path(home) / ".local/share");
  std::string list = "/usr/local/share:/usr/share";
  if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) list = d;
  std::size_t start = 0;
  // For "/a::/b" the parts are "/a", "" and "/b"; the empty one is dropped, and start then becomes
  // 7, past the size of 6, which ends the loop.
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    auto part = list.substr(start, end - start);
    if (!part.empty() && part.front() == '/') dirs.emplace_back(part);
    start = end + 1;
  }
  return dirs;
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file) {
  auto raw = read_raw(file);
  if (!raw) return std::nullopt;
  return raw->entry;
}

std::optional<DesktopEntry> find_desktop_entry(const std::vector<fs::path>& data_dirs,
                                               const std::string& exe_path, std::string_view wm_class,
                                               std::string_view wm_instance) {
  for (const auto& dir : data_dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir / "applications", ec), end;
    // A missing applications folder or a failed step sets ec and ends this directory only; the
    // next one is still searched.
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      auto raw = read_raw(it->path());
      if (!raw) continue;
      bool by_exe = names_executable(exec_program(raw->try_exec), exe_path) ||
                    names_executable(exec_program(raw->exec), exe_path);
      // The emptiness check keeps entries without StartupWMClass from matching a window whose
      // class is empty. Both tests share one pass, so an early class match beats a later match by
      // executable.
      bool by_class = !raw->wm_class.empty() && (raw->wm_class == wm_class || raw->wm_class == wm_instance);
      if (by_exe || by_class) return raw->entry;
    }
  }
  return std::nullopt;
}

std::optional<std::string> file_stem_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A leading dot is not an extension: ".app" stays whole, while "/opt/app.tar.gz" gives
  // "app.tar".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<fs::path> find_icon_file(const std::vector<fs::path>& data_dirs, const std::string& icon) {
  if (icon.empty()) return std::nullopt;
  std::error_code ec;
  if (icon.front() == '/') {
    if (fs::path(icon).extension() == ".png" && fs::is_regular_file(icon, ec)) return fs::path(icon);
    return std::nullopt;
  }
  if (icon.find('/') != std::string::npos) return std::nullopt;
  // Sizes in order of preference, applied within one directory: a 16x16 icon in the first
  // directory beats a 32x32 one in the second.
  static constexpr const char* kSizes[] = {"32x32",   "48x48",   "64x64",   "24x24", "96x96",
                                           "128x128", "256x256", "512x512", "22x22", "16x16"};
  for (const auto& dir : data_dirs)
    for (const char* size : kSizes) {
      auto p = dir / "icons/hicolor" / size / "apps" / (icon + ".png");
      if (fs::is_regular_file(p, ec)) return p;
    }
  for (const auto& dir : data_dirs) {
    auto p = dir / "pixmaps" / (icon + ".png");
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace palvorn::share
