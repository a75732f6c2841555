/*
 * Keeps window geometry between runs: JSON text becomes a map from label to entry, entries are
 * applied to windows, and live windows are read back into the map before it is written out. The
 * store expects load first, then track for each new window, then move and close events, and save
 * at exit. The map is guarded by one mutex, while an atomic flag makes on_moved ignore moves
 * during a restore. Parsing, geometry and file replacement are free functions that do not touch
 * the store, so they can be reasoned about separately.
 */
#include "placement/placement.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

namespace palvorn {

namespace {

using nlohmann::json;

// The order is a contract: the index selects the case in read_field and is also the position of
// the value when an entry is written as an array. Reordering one without the other would mix up
// fields.
constexpr std::array<std::string_view, 10> kFields = {
    "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"};

// Finds a member repeated inside one entry (the parser itself keeps only the last one).
class DuplicateMemberCheck : public nlohmann::json_sax<json> {
 public:
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    stack_.push_back({true, {}});
    return true;
  }
  bool key(string_t& k) override {
    // Level 2 is an entry: an object that is a member of the top-level object.
    if (stack_.size() == 2 && stack_[0].object && stack_[1].object && !stack_[1].keys.insert(k).second) {
      duplicate = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays take a level too, so the depth stays right and an entry in array form is not mistaken
    // for an object.
    stack_.push_back({false, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Level {
    bool object;
    std::set<std::string> keys;
  };
  std::vector<Level> stack_;
};

// The parser stores non-negative integers as unsigned, so a negative number or a fraction such as
// 800.0 fails the type test instead of being converted.
bool read_u32(const json& v, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_i32(const json& v, std::int32_t& out) {
  // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and one
  // above the signed 64-bit range would change when read as int64. Here 2147483647 passes and
  // 2147483648 is refused.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(n);
    return true;
  }
  if (!v.is_number_integer()) return false;
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Field i of the entry from `v`.
bool read_field(std::size_t i, const json& v, SavedWindowState& s) {
  switch (i) {
    case 0:
      return read_u32(v, s.width);
    case 1:
      return read_u32(v, s.height);
    case 2:
      return read_i32(v, s.x);
    case 3:
      return read_i32(v, s.y);
    case 4:
      return read_i32(v, s.prev_x);
    case 5:
      return read_i32(v, s.prev_y);
    case 6:
      return read_bool(v, s.maximized);
    case 7:
      return read_bool(v, s.visible);
    case 8:
      return read_bool(v, s.decorated);
    default:
      return read_bool(v, s.fullscreen);
  }
}

// Accepts an entry in two shapes, an array of exactly ten values in kFields order or an object
// with those names. An object must have all ten members, but extra ones are ignored. One bad value
// rejects the entry.
std::optional<SavedWindowState> read_entry(const json& v) {
  SavedWindowState s;
  if (v.is_array()) {
    if (v.size() != kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!read_field(i, v[i], s)) return std::nullopt;
    }
    return s;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = v.find(kFields[i]);
    if (it == v.end() || !read_field(i, *it, s)) return std::nullopt;
  }
  return s;
}

}  // namespace

// Two passes over the same text: the first finds syntax errors and repeated members, which are no
// longer visible once the document is built; the second builds it with exceptions turned off. An
// empty object gives an empty map, which differs from the nullopt of a faulty file.
std::optional<WindowStates> parse_window_states(std::string_view text) {
  DuplicateMemberCheck check;
  if (!json::sax_parse(text, &check) || check.duplicate) return std::nullopt;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  WindowStates states;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    auto entry = read_entry(it.value());
    if (!entry) return std::nullopt;
    states[it.key()] = *entry;
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  if (states.empty()) return "{}";
  std::ostringstream out;
  auto b = [](bool v) { return v ? "true" : "false"; };
  out << "{";
  bool first = true;
  for (const auto& [label, s] : states) {
    // The label goes through the JSON library so that quotes, backslashes and control characters
    // in it are escaped; the other values are numbers and booleans that need no escaping. The
    // separator comes before each entry, so none trails the last.
    out << (first ? "\n" : ",\n") << "  " << json(label).dump() << ": {\n"
        << "    \"width\": " << s.width << ",\n"
        << "    \"height\": " << s.height << ",\n"
        << "    \"x\": " << s.x << ",\n"
        << "    \"y\": " << s.y << ",\n"
        << "    \"prev_x\": " << s.prev_x << ",\n"
        << "    \"prev_y\": " << s.prev_y << ",\n"
        << "    \"maximized\": " << b(s.maximized) << ",\n"
        << "    \"visible\": " << b(s.visible) << ",\n"
        << "    \"decorated\": " << b(s.decorated) << ",\n"
        << "    \"fullscreen\": " << b(s.fullscreen) << "\n"
        << "  }";
    first = false;
  }
  out << "\n}";
  return out.str();
}

// Example: x = -100, y = 0, size 800 by 600, on a monitor at 0,0 of 1920 by 1080. The left corners
// are off the monitor, but the top right one, (700, 0), is on it, so the result is true. With no
// monitors it is false.
bool saved_rect_on_monitors(const SavedWindowState& s, const std::vector<MonitorRect>& monitors) {
  // 64-bit sums: a saved rectangle near the edge of the 32-bit range must not wrap.
  const std::int64_t left = s.x, top = s.y;
  const std::int64_t right = left + s.width, bottom = top + s.height;
  const std::array<std::pair<std::int64_t, std::int64_t>, 4> corners = {
      {{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
  for (const auto& m : monitors) {
    const std::int64_t mx = m.x, my = m.y;
    for (const auto& [cx, cy] : corners) {
      if (cx >= mx && cx < mx + m.width && cy >= my && cy < my + m.height) return true;
    }
  }
  return false;
}

PhysicalSize bounded_restore_size(const SavedWindowState& s, const std::vector<MonitorRect>& monitors,
                                  PhysicalSize minimum) {
  PhysicalSize size{s.width, s.height};
  const MonitorRect* largest = nullptr;
  for (const auto& m : monitors) {
    // The area is computed in 64 bits because 65536 by 65536 would already wrap to 0 in 32. Of
    // monitors with equal area the first is kept.
    if (!largest || std::uint64_t{m.width} * m.height > std::uint64_t{largest->width} * largest->height)
      largest = &m;
  }
  // With no monitor, or one reported with a zero side, there is no usable cap and only the minimum
  // applies.
  if (largest && largest->width > 0 && largest->height > 0) {
    size.width = std::min(size.width, largest->width);
    size.height = std::min(size.height, largest->height);
  }
  // The minimum comes last, so it wins over the monitor cap. A saved 5000 by 400 with a 1920 by
  // 1080 monitor and a minimum of 800 by 600 becomes 1920 by 600.
  size.width = std::max(size.width, minimum.width);
  size.height = std::max(size.height, minimum.height);
  return size;
}

WindowRect first_window_rect(const MonitorRect& work_area, PhysicalSize size, PhysicalSize minimum) {
  const auto fit = [](std::uint32_t wanted, std::uint32_t room, std::uint32_t least) {
    return std::max(std::min(wanted, room), least);
  };
  // Centred, or against the start edge when longer than the room. Halving the free room, not
  // taking the rectangle's middle pixel: an even room leaves equal margins on both sides.
  const auto place = [](std::int32_t start, std::uint32_t room, std::uint32_t length) {
    // This keeps the far edge in place and lets the near edge run out: start 0, room 800 and
    // length 1000 give -200, so the window ends at 800.
    if (length > room) return static_cast<std::int32_t>(start + static_cast<std::int64_t>(room) - length);
    // With start 0, room 1920 and length 801 the free 1119 halves to 559, leaving 559 before the
    // window and 560 after it. The subtraction is unsigned and relies on the test above.
    return static_cast<std::int32_t>(start + static_cast<std::int64_t>(room - length) / 2);
  };
  WindowRect rect;
  rect.width = fit(size.width, work_area.width, minimum.width);
  rect.height = fit(size.height, work_area.height, minimum.height);
  rect.x = place(work_area.x, work_area.width, rect.width);
  // Too tall: the title bar at the top, the rest below the work area.
  rect.y = rect.height > work_area.height ? work_area.y : place(work_area.y, work_area.height, rect.height);
  return rect;
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view bytes) {
  const std::string failed = "cannot write " + file.filename().string();
  // A name of our own making in the same folder (so the rename stays on one file system),
  // created exclusively: nothing planted there is opened.
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return make_error(failed);
  bool ok = true;
  // write may take only part of the data, so the view shrinks by what was accepted until it is
  // empty. An interrupted call is retried with the same bytes; another error ends the loop.
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename, so a crash never leaves the name on a half-written file.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs even after a failed write, so the descriptor is released on each path, and an error
  // reported only at close still prevents the rename.
  if (::close(fd) != 0) ok = false;
  // rename(2) replaces the name itself: a link there is replaced, its target left alone.
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return make_error(failed);
  }
  // The rename itself is made durable with the folder.
  if (const int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  // The new content is already under its name here, so a folder that cannot be opened or synced
  // does not turn the call into a failure.
  return {};
}

// Queries only what the flags need and stops at the first failure; fields assigned before that
// keep their new values. The maximized and minimized states are read first because they decide
// whether size and position may be recorded.
Result<void> refresh_window_state(PlacementWindow& window, SavedWindowState& entry, std::uint32_t flags) {
  bool maximized = false;
  bool minimized = false;
  // Size and position need this answer even when the maximized flag is not set, since a maximized
  // window's geometry is not its normal one.
  if (flags & (kStateSize | kStatePosition | kStateMaximized)) {
    auto r = window.is_maximized();
    if (!r) return make_error(r.error());
    maximized = r.value();
  }
  if (flags & (kStateSize | kStatePosition)) {
    auto r = window.is_minimized();
    if (!r) return make_error(r.error());
    minimized = r.value();
  }
  if (flags & kStateMaximized) entry.maximized = maximized;
  if (flags & kStateFullscreen) {
    auto r = window.is_fullscreen();
    if (!r) return make_error(r.error());
    entry.fullscreen = r.value();
  }
  if (flags & kStateDecorations) {
    auto r = window.is_decorated();
    if (!r) return make_error(r.error());
    entry.decorated = r.value();
  }
  if (flags & kStateVisible) {
    auto r = window.is_visible();
    if (!r) return make_error(r.error());
    entry.visible = r.value();
  }
  // A maximized or minimized window keeps the normal size and place it had before.
  if ((flags & kStateSize) && !maximized && !minimized) {
    auto r = window.inner_size();
    if (!r) return make_error(r.error());
    // A zero side is not recorded, so the last usable size survives.
    if (r.value().width != 0 && r.value().height != 0) {
      entry.width = r.value().width;
      entry.height = r.value().height;
    }
  }
  if ((flags & kStatePosition) && !maximized && !minimized) {
    auto r = window.outer_position();
    if (!r) return make_error(r.error());
    entry.x = r.value().x;
    entry.y = r.value().y;
  }
  return {};
}

// Replaces the whole cache, so entries from before the call are gone. Reading and parsing happen
// before the lock is taken, which keeps it short.
void WindowPlacementStore::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  WindowStates states;
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto parsed = parse_window_states(text.str())) states = std::move(*parsed);
  }
  std::lock_guard lock(cache_mu_);
  cache_ = std::move(states);
}

void WindowPlacementStore::track(PlacementWindow& window) {
  (void)restore(window, kTrackedWindowState);
  std::lock_guard lock(cache_mu_);
  // Matters when the restore failed before it stored anything: on_moved and on_close_requested
  // ignore labels without an entry. An existing entry is left as it is.
  cache_.try_emplace(window.label());
}

Result<void> WindowPlacementStore::restore(PlacementWindow& window, std::uint32_t flags) {
  // Held for the whole restore; the move handler only looks at it, so a move that the window
  // system reports in the middle of the restore (on this same thread) is not recorded.
  restoring_.store(true);
  // The destructor clears the flag on each return below; a flag left set would make on_moved
  // ignore all later moves.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{restoring_};
  const std::string label = window.label();
  std::optional<SavedWindowState> saved;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(label);
    // An entry equal to the defaults, such as the placeholder from track, counts as nothing saved.
    // The entry is copied out so that the window is called without holding the lock.
    if (it != cache_.end() && !(it->second == SavedWindowState{})) saved = it->second;
  }

  if (!saved) {
    // Nothing saved: remember the window as it is and leave it alone.
    SavedWindowState now;
    if (flags & kStateSize) {
      auto r = window.inner_size();
      if (!r) return make_error(r.error());
      now.width = r.value().width;
      now.height = r.value().height;
    }
    if (flags & kStatePosition) {
      auto r = window.outer_position();
      if (!r) return make_error(r.error());
      now.x = r.value().x;
      now.y = r.value().y;
    }
    if (flags & kStateMaximized) {
      auto r = window.is_maximized();
      if (!r) return make_error(r.error());
      now.maximized = r.value();
    }
    if (flags & kStateVisible) {
      auto r = window.is_visible();
      if (!r) return make_error(r.error());
      now.visible = r.value();
    }
    if (flags & kStateDecorations) {
      auto r = window.is_decorated();
      if (!r) return make_error(r.error());
      now.decorated = r.value();
    }
    if (flags & kStateFullscreen) {
      auto r = window.is_fullscreen();
      if (!r) return make_error(r.error());
      now.fullscreen = r.value();
    }
    std::lock_guard lock(cache_mu_);
    // Reached only when all requested queries succeeded, so a failure leaves the cache untouched.
    // Properties that were not requested keep their defaults.
    cache_[label] = now;
    return {};
  }

  const SavedWindowState& s = *saved;
  if (flags & kStateDecorations) {
    if (auto r = window.set_decorations(s.decorated); !r) return r;
  }
  if ((flags & kStatePosition) && saved_rect_on_monitors(s, window.monitors())) {
    // Maximizing usually moves the window, and on_moved then shifts the normal position into
    // prev_x and prev_y. A window saved as maximized is therefore placed at that earlier position,
    // and maximized further down.
    const PhysicalPosition to =
        s.maximized ? PhysicalPosition{s.prev_x, s.prev_y} : PhysicalPosition{s.x, s.y};
    if (auto r = window.set_outer_position(to); !r) return r;
  }
  if (flags & kStateSize) {
    const PhysicalSize size = bounded_restore_size(s, window.monitors(), window.minimum_size());
    if (size.width != s.width || size.height != s.height) {
      // The bounded size is what the window gets, and what is written back unless it changes.
      std::lock_guard lock(cache_mu_);
      // `s` is a copy, so the cached entry is looked up again to receive the new size.
      if (auto it = cache_.find(label); it != cache_.end()) {
        it->second.width = size.width;
        it->second.height = size.height;
      }
    }
    if (auto r = window.set_inner_size(size); !r) return r;
  }
  // Comes after position and size, so the window has its normal geometry before it is maximized. A
  // saved false does nothing; it does not undo a maximized window.
  if ((flags & kStateMaximized) && s.maximized) {
    if (auto r = window.maximize(); !r) return r;
  }
  if (flags & kStateFullscreen) {
    if (auto r = window.set_fullscreen(s.fullscreen); !r) return r;
  }
  if ((flags & kStateVisible) && s.visible) {
    if (auto r = window.show_and_focus(); !r) return r;
  }
  return {};
}

void WindowPlacementStore::on_moved(PlacementWindow& window, PhysicalPosition pos) {
  if (restoring_.load()) return;  // the restore's own moves
  // A failed query counts as not minimized, so the move is still recorded.
  if (window.is_minimized().value_or(false)) return;
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(window.label());
  if (it == cache_.end()) return;
  SavedWindowState& s = it->second;
  // Only a move to a new position shifts x, y into prev_x, prev_y; a repeated report of the
  // same position (window systems send one when a window is shown) must not erase prev.
  if (s.x == pos.x && s.y == pos.y) return;
  // The old position must be saved before it is overwritten: at (10, 10), a move to (50, 60)
  // leaves prev at (10, 10).
  s.prev_x = s.x;
  s.prev_y = s.y;
  s.x = pos.x;
  s.y = pos.y;
}

void WindowPlacementStore::on_close_requested(PlacementWindow& window) {
  // The lock stays held during the window queries, and the mutex is not recursive, so those
  // queries must not call back into a store method that locks it.
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(window.label());
  if (it == cache_.end()) return;
  (void)refresh_window_state(window, it->second, kTrackedWindowState);
}

Result<void> WindowPlacementStore::save(const std::filesystem::path& folder,
                                        const std::function<PlacementWindow*(std::string_view)>& find) {
  std::string text;
  {
    std::lock_guard lock(cache_mu_);
    for (auto& [label, entry] : cache_) {
      PlacementWindow* window = find(label);
      // A window that is gone keeps its last entry, which is still written, so its placement
      // survives until it is created again.
      if (!window) continue;
      if (auto r = refresh_window_state(*window, entry, kTrackedWindowState); !r) return r;
    }
    text = serialize_window_states(cache_);
  }
  // A folder error is not examined here; if the folder does not exist, creating the temporary file
  // in replace_file fails and reports it. The lock is already released, so slow disk work does not
  // block move events.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return replace_file(folder / std::string(kWindowStateFile), text);
}

WindowStates WindowPlacementStore::snapshot() const {
  std::lock_guard lock(cache_mu_);
  // Returns a copy made under the lock, so the caller can read it while the store goes on
  // changing.
  return cache_;
}

}  // namespace palvorn
