/*
 * Keeps the start-at-login command and its approval value together in one desktop entry file per
 * level. Each change reads the file into an Entry, alters one part and writes the whole text anew
 * through a temporary file, so the command and the approval value must be carried over explicitly.
 * Faults of kind not_found mean that there is nothing there, and callers treat them differently
 * from real failures. Nothing is cached between calls and no lock is held between reading and
 * writing.
 */
#include "platform/linux/autostart_xdg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace palvorn {
namespace {

using Kind = AutostartFault::Kind;
namespace fs = std::filesystem;

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kMachineFolder = "/etc/xdg/autostart";

// The parts of an entry file that the store works with. exec holds the value exactly as the file
// has it, escapes included, so writing it back must not escape it again.
struct Entry {
  std::optional<std::string> exec;
  bool hidden = false;
  std::optional<std::string> approval;  // the hex text as found
};

// A missing file and a missing folder on the way to it both count as not_found, which write_run
// and delete_run accept as an ordinary state. A read-only file system counts as denied access.
AutostartFault fault_from_errno(int err, std::string_view what, const fs::path& path) {
  Kind kind = Kind::other;
  if (err == EACCES || err == EPERM || err == EROFS) kind = Kind::access_denied;
  if (err == ENOENT || err == ENOTDIR) kind = Kind::not_found;
  return {kind, std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

AutostartFault no_user_folder() {
  return {Kind::not_found, "no user configuration folder is known (neither XDG_CONFIG_HOME nor HOME is set)"};
}

// A string value with the escapes of the desktop entry format.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads only the keys of the [Desktop Entry] group; comments, other groups and lines without '='
// are skipped. When a key is repeated, the last one wins. The line is split at its first '=', so a
// value may contain more of them: "Exec=/bin/a --x=1" gives "/bin/a --x=1".
Entry parse_entry(std::string_view text, std::string_view approval_key) {
  Entry entry;
  bool in_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line may lack a newline; taking the whole rest then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kGroup;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "Exec") entry.exec = std::string(value);
    if (key == "Hidden") entry.hidden = value == "true";
    if (key == approval_key) entry.approval = std::string(value);
  }
  return entry;
}

// Two digits make one byte, in either case: "1F" gives 1 * 16 + 15 = 31. An odd length or a
// foreign character makes the whole text invalid, while an empty text gives an empty list.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

AutostartRead<Entry> read_entry(const fs::path& path, std::string_view approval_key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fault_from_errno(errno, "cannot open", path);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Also a folder in the entry's place (EISDIR): a fault, not an absent entry.
      AutostartFault fault{Kind::other, "cannot read " + path.string() + ": " + std::strerror(errno)};
      ::close(fd);
      return fault;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_entry(text, approval_key);
}

// write may take only part of the data, so the rest is offered again until none is left. A signal
// that interrupts the call is not a failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces the entry in one rename, so the session never reads half a file.
std::optional<AutostartFault> write_entry(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fault_from_errno(ec.value(), "cannot create", path.parent_path());
  // The temporary file sits in the same folder because rename cannot cross file systems. Its name
  // does not end in ".desktop", so a leftover is not taken for an entry.
  fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fault_from_errno(errno, "cannot write", path);
  // The data is forced to disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // Saved at once because close may overwrite errno. It counts only when writing failed; a failed
  // rename sets it afresh below.
  int err = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (written) err = errno;
    ::unlink(temp.c_str());
    return fault_from_errno(err, "cannot write", path);
  }
  return std::nullopt;
}

// Builds the complete file from the entry, so keys that Entry does not hold are not carried over.
// An entry without a command becomes a Hidden stub, which read_run reports as not_found. The
// product name is escaped here, but exec is already in file form.
std::string entry_text(std::string_view product, const Entry& entry, std::string_view approval_key) {
  std::string text(kGroup);
  text += "\nType=Application\nName=";
  text += escape_value(product);
  text += '\n';
  if (entry.exec) {
    text += "Exec=" + *entry.exec + "\n";
  } else {
    text += "Hidden=true\n";
  }
  if (entry.approval) {
    text += approval_key;
    text += '=' + *entry.approval + "\n";
  }
  return text;
}

// One of these characters in the program path makes desktop_exec_value quote it. '%' is not among
// them because it is doubled whether or not the path is quoted.
bool exec_reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

// Two layers apply in this order: Exec quoting first, then the file's string escapes over the
// result. A path /opt/my app/run with the argument --tray gives "/opt/my app/run" --tray, quotes
// included. A backslash in the path is doubled by each layer and ends up as four. The argument is
// added without quoting, so it must already be valid Exec syntax.
std::string desktop_exec_value(const fs::path& program, std::string_view argument) {
  const std::string path = program.string();
  std::string arg;
  bool quote = false;
  for (char c : path) quote = quote || exec_reserved(c);
  if (quote) arg += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';  // a lone % would start a field code
    arg += c;
  }
  if (quote) arg += '"';
  arg += ' ';
  arg += argument;
  return escape_value(arg);
}

XdgAutostartStore::XdgAutostartStore(fs::path machine_folder, std::optional<fs::path> user_folder,
                                     std::string product_name)
    : machine_folder_(std::move(machine_folder)),
      user_folder_(std::move(user_folder)),
      product_name_(std::move(product_name)) {}

std::optional<fs::path> XdgAutostartStore::entry_path(AutostartLevel level) const {
  // The branches have different types, so the result is a temporary optional; binding it to a
  // const reference keeps it alive to the end of the function.
  const std::optional<fs::path>& folder = level == AutostartLevel::machine ? machine_folder_ : user_folder_;
  if (!folder) return std::nullopt;
  return *folder / (product_name_ + ".desktop");
}

// Returns the command in the file's escaped form, the same form desktop_exec_value produces, so
// the two can be compared directly. A Hidden stub counts as no entry.
AutostartRead<std::string> XdgAutostartStore::read_run(AutostartLevel level) {
  auto path = entry_path(level);
  if (!path) return no_user_folder();
  auto read = read_entry(*path, approval_key());
  if (auto* fault = std::get_if<AutostartFault>(&read)) return *fault;
  const Entry& entry = std::get<Entry>(read);
  if (entry.hidden || !entry.exec) return AutostartFault{Kind::not_found, "no start-at-login entry"};
  return *entry.exec;
}

std::optional<AutostartFault> XdgAutostartStore::write_run(AutostartLevel level, const fs::path& program,
                                                           std::string_view argument) {
  auto path = entry_path(level);
  // The kind changes from not_found to other because a write with nowhere to go is a failure, not
  // an absent value.
  if (!path) return AutostartFault{Kind::other, no_user_folder().text};
  const std::string key = approval_key();
  Entry entry;
  auto read = read_entry(*path, key);
  if (auto* fault = std::get_if<AutostartFault>(&read)) {
    // A missing file is fine and a new one is made. After another fault the approval value is
    // unknown, and writing would lose it, so the write stops here.
    if (fault->kind != Kind::not_found) return *fault;
  } else {
    entry.approval = std::get<Entry>(read).approval;  // the approval value is not the Run value's business
  }
  entry.exec = desktop_exec_value(program, argument);
  entry.hidden = false;
  return write_entry(*path, entry_text(product_name_, entry, key));
}

// Deleting what is not there succeeds, whether the folder is unknown or the file is missing. The
// file is removed unless its approval value can be decoded and forbids the start.
std::optional<AutostartFault> XdgAutostartStore::delete_run(AutostartLevel level) {
  auto path = entry_path(level);
  if (!path) return std::nullopt;
  const std::string key = approval_key();
  auto read = read_entry(*path, key);
  if (auto* fault = std::get_if<AutostartFault>(&read)) {
    if (fault->kind == Kind::not_found) return std::nullopt;
    return *fault;
  }
  Entry entry = std::get<Entry>(read);
  if (entry.approval) {
    auto bytes = decode_hex(*entry.approval);
    if (bytes && !startup_approval_allows(*bytes)) {
      // Keep the veto without a command; a removed file would lose it.
      entry.exec.reset();
      return write_entry(*path, entry_text(product_name_, entry, key));
    }
  }
  // The file may have vanished since it was read; that is the wanted result as well.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fault_from_errno(errno, "cannot remove", *path);
  return std::nullopt;
}

AutostartRead<std::vector<std::uint8_t>> XdgAutostartStore::read_approval(AutostartLevel level) {
  auto path = entry_path(level);
  if (!path) return no_user_folder();
  auto read = read_entry(*path, approval_key());
  if (auto* fault = std::get_if<AutostartFault>(&read)) return *fault;
  const Entry& entry = std::get<Entry>(read);
  if (!entry.approval) return AutostartFault{Kind::not_found, "no start-at-login approval value"};
  auto bytes = decode_hex(*entry.approval);
  if (!bytes)
    return AutostartFault{Kind::other, "malformed start-at-login approval value in " + path->string()};
  return *bytes;
}

// Changes the approval value alone and keeps the command as it was read. It works on a stub too,
// which then stays a stub because it still has no command.
std::optional<AutostartFault> XdgAutostartStore::write_approval(AutostartLevel level,
                                                                std::span<const std::uint8_t> bytes) {
  auto path = entry_path(level);
  if (!path) return no_user_folder();
  const std::string key = approval_key();
  auto read = read_entry(*path, key);
  if (auto* fault = std::get_if<AutostartFault>(&read)) return *fault;
  Entry entry = std::get<Entry>(read);
  // Only an entry that already carries the key has a place for the value.
  if (!entry.approval) return AutostartFault{Kind::not_found, "no start-at-login approval value"};
  entry.approval = encode_hex(bytes);
  return write_entry(*path, entry_text(product_name_, entry, key));
}

std::shared_ptr<XdgAutostartStore> session_autostart_store(std::string_view product_name) {
  std::optional<fs::path> user;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative path is ignored rather than resolved against the working directory, for both
  // variables. If neither is usable, the user level stays absent and entry_path returns nothing
  // for it.
  if (config_home && fs::path(config_home).is_absolute()) {
    user = fs::path(config_home) / "autostart";
  } else if (home && fs::path(home).is_absolute()) {
    user = fs::path(home) / ".config" / "autostart";
  }
  return std::make_shared<XdgAutostartStore>(fs::path(kMachineFolder), std::move(user),
                                             std::string(product_name));
}

std::shared_ptr<Autostart> session_autostart(std::string_view product_name) {
  auto program = current_executable_path();
  if (!program) return nullptr;
  return std::make_shared<Autostart>(session_autostart_store(product_name), std::move(program).value());
}

Result<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"cannot find the running program: " + ec.message()};
  return path;
}

}  // namespace palvorn
