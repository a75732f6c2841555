#pragma once
// The window-placement store: size, position, maximized and fullscreen state of each window,
// kept in ".window-state.json" and put back when the window is created again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct SavedWindowState {
  std::uint32_t width = 0;  // inner size, physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer position, physical screen pixels
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // x before the last recorded move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

// The tracked properties.
enum WindowStateFlag : std::uint32_t {
  kStateSize = 0x01,
  kStatePosition = 0x02,
  kStateMaximized = 0x04,
  kStateVisible = 0x08,
  kStateDecorations = 0x10,
  kStateFullscreen = 0x20,
};
// What the client tracks: size, position, maximized and fullscreen.
inline constexpr std::uint32_t kTrackedWindowState = 0x27;

// Labels in a fixed order, so the file comes out the same for the same state.
using WindowStates = std::map<std::string, SavedWindowState, std::less<>>;

// The file's content, or nothing when any entry is faulty (the whole file then counts as absent).
std::optional<WindowStates> parse_window_states(std::string_view text);
// Pretty JSON, two-space indent, members in field order, no final newline; "{}" when empty.
std::string serialize_window_states(const WindowStates& states);

struct MonitorRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};

// What the store needs of a window. Event-loop thread; failures are the platform's error text.
class PlacementWindow {
 public:
  virtual ~PlacementWindow() = default;
  virtual std::string label() const = 0;

  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  // Each monitor's full rectangle in physical pixels.
  virtual std::vector<MonitorRect> monitors() = 0;
  // The smallest inner size the window accepts.
  virtual PhysicalSize minimum_size() = 0;

  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition pos) = 0;
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> set_fullscreen(bool on) = 0;
  virtual Result<void> show_and_focus() = 0;
};

// Whether any corner of the saved rectangle lies on a monitor (left/top inclusive,
// right/bottom exclusive).
bool saved_rect_on_monitors(const SavedWindowState& s, const std::vector<MonitorRect>& monitors);

// The saved inner size as a restore applies it: no larger than the largest monitor (by area),
// no smaller than the window's minimum. A hand-edited or stale file must not make the window
// larger than any screen (which the renderer cannot allocate), nor unusably small.
PhysicalSize bounded_restore_size(const SavedWindowState& s, const std::vector<MonitorRect>& monitors,
                                  PhysicalSize minimum);

// A window's first rectangle on a monitor whose work area (the monitor less panels and docks) is
// `work_area`: `size`, shrunk where it does not fit, but never below `minimum`, centred exactly in
// the work area. A window that cannot fit even at its minimum keeps its top edge (the page's title
// bar) and its right edge (the page's window buttons) inside the work area. Any pixel unit.
struct WindowRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};
WindowRect first_window_rect(const MonitorRect& work_area, PhysicalSize size, PhysicalSize minimum);

// Writes `bytes` to `file` as a whole: a new file beside it, synced, renamed over the name. A link
// at the name is replaced, never followed, and a crash leaves the old file or the new one.
Result<void> replace_file(const std::filesystem::path& file, std::string_view bytes);

class WindowPlacementStore {
 public:
  // Reads `file`; absent or faulty gives an empty cache.
  void load(const std::filesystem::path& file);

  // For a window just created: restores it, then keeps an entry for its label.
  void track(PlacementWindow& window);

  Result<void> restore(PlacementWindow& window, std::uint32_t flags);

  // The window moved to `pos`: recorded unless a restore runs or the window is minimized.
  void on_moved(PlacementWindow& window, PhysicalPosition pos);
  // A close was requested (it may still turn into hiding): refresh the entry.
  void on_close_requested(PlacementWindow& window);

  // The exit save: refreshes the entries of windows that still exist (`find` answers null for
  // the others), then writes `folder`/.window-state.json. A failed query leaves the old file.
  Result<void> save(const std::filesystem::path& folder,
                    const std::function<PlacementWindow*(std::string_view label)>& find);

  WindowStates snapshot() const;

 private:
  mutable std::mutex cache_mu_;
  WindowStates cache_;
  std::atomic<bool> restoring_{false};
};

// Updates `entry` from the live window for the properties in `flags`.
Result<void> refresh_window_state(PlacementWindow& window, SavedWindowState& entry, std::uint32_t flags);

}  // namespace palvorn
