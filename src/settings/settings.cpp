#include "settings/settings.hpp"

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"
#include "util/json_number.hpp"

namespace palvorn {
namespace {

// Nesting of this many levels, the outer object or array included, is refused.
constexpr int kMaxDepth = 128;

// Walks the token stream once and fills a Settings; returning false from any callback aborts the
// parse, which the caller turns into both defaults.
class SettingsReader {
 public:
  using json = nlohmann::json;

  Settings result;

  bool null() { return value(Kind::other); }
  bool boolean(bool v) {
    flag_ = v;
    return value(Kind::boolean);
  }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v); }
  bool string(json::string_t&) { return value(Kind::other); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Form::object); }
  bool start_array(std::size_t) { return open(Form::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    if (k == "minimizeToTray") {
      if (seen_minimize_) return false;
      seen_minimize_ = true;
      pending_ = Member::minimize_to_tray;
    } else if (k == "zoom") {
      if (seen_zoom_) return false;
      seen_zoom_ = true;
      pending_ = Member::zoom;
    } else {
      pending_ = Member::other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { boolean, number, container, other };
  enum class Form { none, object, array };
  enum class Member { other, minimize_to_tray, zoom };

  bool number(double v) {
    number_ = v;
    return value(Kind::number);
  }

  bool open(Form form) {
    if (depth_ == 0) {
      form_ = form;
    } else if (!value(Kind::container)) {
      return false;
    }
    return ++depth_ < kMaxDepth;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A value at some depth; only the direct members of the outer object or array matter.
  bool value(Kind kind) {
    if (depth_ == 0) return false;  // the whole document must be an object or an array
    if (depth_ > 1) return true;
    Member target = Member::other;
    if (form_ == Form::object) {
      target = pending_;
      pending_ = Member::other;
    } else {
      ++elements_;
      if (elements_ == 1) {
        target = Member::minimize_to_tray;
      } else if (elements_ == 2) {
        target = Member::zoom;
      } else {
        return false;
      }
    }
    switch (target) {
      case Member::minimize_to_tray:
        if (kind != Kind::boolean) return false;
        result.minimize_to_tray = flag_;
        return true;
      case Member::zoom:
        if (kind != Kind::number) return false;
        result.zoom = number_;
        return true;
      case Member::other:
        return true;
    }
    return false;
  }

  int depth_ = 0;
  Form form_ = Form::none;
  Member pending_ = Member::other;
  bool seen_minimize_ = false;
  bool seen_zoom_ = false;
  int elements_ = 0;
  bool flag_ = false;
  double number_ = 0.0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a whole regular file; nullopt on any error, a folder of that name included.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// Creates or truncates `path` and writes `bytes`, flushed to disk so that the rename that follows
// never exposes a half-written file after a crash.
bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A link planted at the temporary name is not followed: its target is not ours to overwrite.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

Settings parse_settings(std::string_view bytes) {
  // The reader would skip a byte-order mark and accept a bare scalar; both are faults here.
  // It also stops at a NUL byte as if the input ended there, yet no JSON text holds one.
  if (bytes.find('\0') != std::string_view::npos) return Settings{};
  std::size_t first = 0;
  while (first < bytes.size() && is_json_space(bytes[first])) ++first;
  if (first == bytes.size() || (bytes[first] != '{' && bytes[first] != '[')) return Settings{};
  try {
    SettingsReader reader;
    if (!nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false)) {
      return Settings{};
    }
    return reader.result;
  } catch (...) {
    return Settings{};
  }
}

std::string settings_to_json(bool minimize_to_tray, double zoom) {
  std::string out = "{\n  \"minimizeToTray\": ";
  out += minimize_to_tray ? "true" : "false";
  out += ",\n  \"zoom\": ";
  out += format_json_number(zoom);
  out += "\n}";
  return out;
}

std::filesystem::path settings_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("json.tmp");
  return temp;
}

Settings SettingsStore::get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void SettingsStore::save() {
  if (!path_) return;
  std::string bytes = settings_to_json(settings_.minimize_to_tray, settings_.zoom);
  std::lock_guard lock(write_mu_);
  queued_ = std::move(bytes);
  if (writing_) return;  // the running writer picks up the latest contents
  writing_ = true;
  boost::asio::post(rt::blocking(), [this] { write_queued(); });
}

void SettingsStore::write_queued() {
  for (;;) {
    write_pending();
    std::lock_guard lock(write_mu_);
    if (!queued_) {
      writing_ = false;
      written_.notify_all();
      return;
    }
  }
}

void SettingsStore::write_pending() {
  // Held from taking the contents to the rename, so an older write never lands after a newer.
  std::lock_guard file_lock(file_mu_);
  std::string bytes;
  {
    std::lock_guard lock(write_mu_);
    if (!queued_) return;
    bytes = std::move(*queued_);
    queued_.reset();
  }
  std::error_code ec;
  if (path_->has_parent_path()) std::filesystem::create_directories(path_->parent_path(), ec);
  const std::filesystem::path temp = settings_temp_path(*path_);
  if (!write_file(temp, bytes)) {
    // A file of ours half written; a folder of that name is not ours to remove.
    if (!std::filesystem::is_directory(temp, ec)) std::filesystem::remove(temp, ec);
    return;
  }
  // rename(2) replaces the old file in one step: readers see the old or the new file, never a mix.
  std::filesystem::rename(temp, *path_, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

void SettingsStore::flush() {
  // On the calling thread: the process may be about to end without running the blocking pool
  // again. A write that the pool has started is waited for.
  if (path_) write_pending();
}

SettingsStore::~SettingsStore() {
  flush();
  // The pool's writer refers to this store until it is done.
  std::unique_lock lock(write_mu_);
  written_.wait(lock, [this] { return !writing_; });
}

std::shared_ptr<SettingsStore> load_settings_store(
    const std::optional<std::filesystem::path>& config_folder) {
  if (!config_folder) return std::make_shared<SettingsStore>(std::nullopt, Settings{});
  std::filesystem::path path = *config_folder / kSettingsFileName;
  Settings settings;
  if (auto bytes = read_file(path)) settings = parse_settings(*bytes);
  return std::make_shared<SettingsStore>(std::move(path), settings);
}

std::shared_ptr<SettingsStore> load_settings(App& app) {
  auto store = load_settings_store(app.user_config_folder());
  if (app.states().register_state(store)) return store;
  return app.states().lookup<SettingsStore>();
}

void apply_saved_zoom(WebView& view, const SettingsStore& settings) {
  const double zoom = settings.get().zoom;
  // A NaN compares false here too, so it leaves the web view's own zoom alone.
  if (std::fabs(zoom - 1.0) > 0.001) (void)view.webview_set_zoom(zoom);
}

}  // namespace palvorn
