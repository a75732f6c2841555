#pragma once
// The screens and windows a share can show: the listing for the picker, one window's
// description, and the resolution of a source id. The display is reached through SourcePort
// (the X11 layer implements it); every rule about what is listed and how lives here.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "share/source_target.hpp"
#include "share/thumbs.hpp"
#include "util/result.hpp"

namespace palvorn::share {

inline constexpr std::uint32_t kMaxThumbWidth = 640;

struct ShareSource {
  std::string id;
  std::string kind;  // "screen" or "window"
  std::string name;
  std::optional<std::string> app;
  std::optional<std::string> icon;
  std::optional<std::string> thumbnail;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t process_id = 0;  // not serialized
};

// The picker's object: members sorted, absent values null.
nlohmann::json to_json(const ShareSource& s);

struct ResolvedSource {
  SourceTarget target;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool exclude_tree = false;  // true: all sound but process_id's tree; false: only that tree
  std::uint32_t process_id = 0;
};

struct AppInfo {
  std::optional<std::string> app;
  std::optional<std::string> icon;
};

// Rectangle on the root window; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// What describing a window needs to know about it, read from the display.
struct WindowFacts {
  std::string title;     // as read (UTF-8, possibly malformed)
  bool cloaked = false;  // hidden by the window manager while not minimized, or on another desktop
  std::uint32_t pid = 0;
  bool desktop_or_dock = false;  // the desktop and the panels
  std::optional<Rect> frame;     // outer frame bounds; none when unavailable
  bool minimized = false;
  bool hung = false;
  std::string wm_class;     // WM_CLASS class part
  std::string wm_instance;  // WM_CLASS instance part
};

// A source whose picture a listing previews: a root-window rectangle (a screen) or a window.
struct PictureSource {
  std::optional<Rect> screen;  // set for a screen
  std::int64_t window = 0;     // otherwise this window
};
// Receives the picture of the index-th requested source, or null when it cannot be had. The
// view lives only during the call; its alpha bytes may be undefined (previews drop them).
using PictureUse = std::function<void(std::size_t index, const BgraView* picture)>;

class SourcePort {
 public:
  virtual ~SourcePort() = default;
  // Monitors in the display's order; an entry is none when its information cannot be read.
  // None when the enumeration fails.
  virtual std::optional<std::vector<std::optional<Rect>>> monitors() = 0;
  // Top-level client windows, top-most first, that pass the listing test (shown or minimized;
  // not a tool, utility, menu or splash window). None when the enumeration fails.
  virtual std::optional<std::vector<std::int64_t>> windows() = 0;
  // None when the window does not exist (any more).
  virtual std::optional<WindowFacts> window_facts(std::int64_t window) = 0;
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  // The window's own icon, drawn at (or picked nearest to) 32 x 32.
  virtual std::optional<BgraImage> window_icon(std::int64_t window) = 0;
  // Pixels of a root-window rectangle, and of a window's frame (covered parts included).
  virtual std::optional<BgraImage> grab_screen(const Rect& rect) = 0;
  virtual std::optional<BgraImage> grab_window(std::int64_t window) = 0;

  // The facts of several windows, in the order given. A display may answer them together
  // rather than one round trip per window; by default they are read one by one.
  virtual std::vector<std::optional<WindowFacts>> windows_facts(std::span<const std::int64_t> windows);
  // Hands each source's picture to `use`, in the order requested, as grab_screen and
  // grab_window would give it. A display may overlap its requests so that it reads the next
  // picture while `use` works on this one; by default they are grabbed one by one.
  virtual void grab_pictures(std::span<const PictureSource> sources, const PictureUse& use);
};

// Id grammar: an optional single "+" (and "-" for windows) then one or more ASCII digits,
// without overflow.
std::optional<std::uint64_t> parse_screen_index(std::string_view digits);
std::optional<std::int64_t> parse_window_handle(std::string_view digits);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);
// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);

std::vector<ShareSource> list_sources(SourcePort& port, std::uint32_t thumb_width);
std::optional<ShareSource> describe_window(SourcePort& port, std::int64_t window, std::uint32_t own_pid,
                                           std::uint32_t thumb_width);
// Errors (kinds of ShareFault): "unknown_source", "source_gone". A screen's sound leaves out the
// tree of `webview_pid` (the process that plays the page's sound), or this process when 0.
Result<ResolvedSource> resolve_source(SourcePort& port, std::string_view id, std::uint32_t webview_pid = 0);

}  // namespace palvorn::share
