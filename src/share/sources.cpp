/*
 * Turns what the display reports about monitors and windows into the picker's entries, and turns a
 * chosen id back into a capture target with its sound rule. Monitors come first, then windows that
 * pass the filters in describe_from_facts; previews are filled in at the end through a callback.
 * Resolving an id goes through the same listing or describing code, so a source that would no
 * longer be listed no longer resolves. App names and icons are kept in one process-wide map under
 * a mutex. The text helpers keep titles and names valid UTF-8 for the JSON.
 */
#include "share/sources.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "image/codecs.hpp"
#include "share/app_info.hpp"
#include "share/errors.hpp"

namespace palvorn::share {
namespace {

// One UTF-8 sequence at the start of `s`: its code point and length, or none when malformed.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
// Works from the lead byte, which gives the length, then folds in six bits per continuation byte.
// For example C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0, with length 2.
std::optional<Decoded> decode_utf8(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return std::nullopt;
  unsigned char c = b(0);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return std::nullopt;
  // A sequence cut off by the end of the text is malformed; this check also keeps the loop below
  // inside the view.
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length. It refuses overlong forms: C0
  // 80 decodes to 0 with length 2, below 0x80. Surrogates and values past 0x10FFFF are refused
  // with it.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Accepts ASCII digits alone, so callers strip a sign first and a second one, as in "+-5", fails
// here. A value too large for T makes from_chars report an error and yields none rather than a
// wrapped number.
template <class T>
std::optional<T> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The per-process app name and icon, computed once per process id for the life of the program.
std::mutex g_cache_mu;
std::map<std::uint32_t, AppInfo>& app_info_cache() {
  static std::map<std::uint32_t, AppInfo> cache;
  return cache;
}

// An unreadable process path leaves the app name empty and rules out the theme icon, but the
// window's own icon is still tried. The name comes from the matching desktop entry, or else from
// the executable's file stem.
AppInfo compute_app_info(SourcePort& port, std::int64_t window, std::uint32_t app_pid,
                         const WindowFacts& facts) {
  AppInfo info;
  auto path = port.process_image_path(app_pid);
  std::optional<DesktopEntry> entry;
  std::vector<std::filesystem::path> dirs;
  if (path) {
    dirs = xdg_data_dirs();
    entry = find_desktop_entry(dirs, *path, facts.wm_class, facts.wm_instance);
    info.app = entry ? std::optional(entry->name) : file_stem_of(*path);
    // File names and desktop entries may be in any encoding; the picker's JSON must be UTF-8.
    if (info.app) info.app = sanitize_utf8(*info.app);
  }
  if (auto icon = port.window_icon(window)) info.icon = encode_icon_data_url(view_of(*icon));
  // The desktop entry's theme icon stands in only when the window has none of its own.
  if (!info.icon && entry) {
    if (auto file = find_icon_file(dirs, entry->icon))
      if (auto img = load_png_file(file->string())) info.icon = encode_icon_data_url(view_of(*img));
  }
  return info;
}

}  // namespace

nlohmann::json to_json(const ShareSource& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return nlohmann::json{
      {"app", opt(s.app)}, {"height", s.height}, {"icon", opt(s.icon)},           {"id", s.id},
      {"kind", s.kind},    {"name", s.name},     {"thumbnail", opt(s.thumbnail)}, {"width", s.width}};
}

std::optional<std::uint64_t> parse_screen_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits<std::uint64_t>(s);
}

// Parses the magnitude as unsigned so that the lowest int64 value fits: its magnitude is one more
// than the largest positive value.
std::optional<std::int64_t> parse_window_handle(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parse_digits<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned directly because its magnitude cannot be held as a positive
    // int64 and then negated.
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::string_view trim_unicode_space(std::string_view s) {
  while (auto d = decode_utf8(s)) {
    if (!is_unicode_space(d->cp)) break;
    s.remove_prefix(d->len);
  }
  // Walk back over continuation bytes to the start of the last sequence.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as a sequence has four bytes at the most.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = decode_utf8(s.substr(start));
    // The decoded sequence must reach exactly to the end. With a space followed by a stray 0x80,
    // the space decodes with length 1 while two bytes remain, so trimming stops and the malformed
    // tail stays.
    if (!d || d->len != s.size() - start || !is_unicode_space(d->cp)) break;
    s.remove_suffix(d->len);
  }
  return s;
}

// Goes forward one byte after a failure, so a broken sequence can give several replacement
// characters: a lone E2 82 becomes two. Decoding picks up again at the next valid lead byte.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (auto d = decode_utf8(s)) {
      out.append(s.substr(0, d->len));
      s.remove_prefix(d->len);
    } else {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    }
  }
  return out;
}

std::vector<std::optional<WindowFacts>> SourcePort::windows_facts(std::span<const std::int64_t> windows) {
  std::vector<std::optional<WindowFacts>> out;
  out.reserve(windows.size());
  for (auto w : windows) out.push_back(window_facts(w));
  return out;
}

void SourcePort::grab_pictures(std::span<const PictureSource> sources, const PictureUse& use) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto img = sources[i].screen ? grab_screen(*sources[i].screen) : grab_window(sources[i].window);
    if (img) {
      const BgraView view = view_of(*img);
      use(i, &view);
    } else {
      // A failed grab is still reported, so the callback hears about each index in order.
      use(i, nullptr);
    }
  }
}

namespace {

// A described window, and whether the listing previews it.
struct Described {
  ShareSource source;
  bool wants_preview = false;
};

// Every filter and the app info of one window, from facts already read; the preview is left to
// the caller.
std::optional<Described> describe_from_facts(SourcePort& port, std::int64_t window,
                                             const std::optional<WindowFacts>& facts, std::uint32_t own_pid,
                                             std::uint32_t thumb_width) {
  // No facts means the window is gone or could not be read, and it is left out like one that fails
  // a filter.
  if (!facts) return std::nullopt;
  std::string title = sanitize_utf8(facts->title);
  // Trimming serves this test alone; the entry's name keeps its surrounding spaces.
  if (trim_unicode_space(title).empty()) return std::nullopt;
  if (facts->cloaked) return std::nullopt;
  // Leaves out windows without a known process, and this program's own windows.
  if (facts->pid == 0 || facts->pid == own_pid) return std::nullopt;
  if (facts->desktop_or_dock) return std::nullopt;
  if (!facts->frame) return std::nullopt;
  // Widened to 64 bits before subtracting, since the difference of two 32-bit edges may not fit in
  // 32 bits.
  std::int64_t w = std::int64_t{facts->frame->right} - facts->frame->left;
  std::int64_t h = std::int64_t{facts->frame->bottom} - facts->frame->top;
  // Minimized windows are exempt from the 40-pixel minimum, so a small frame does not hide them.
  if (!facts->minimized && (w < 40 || h < 40)) return std::nullopt;
  // No frame on this desktop hosts another program's content, so the owner is the content's process.
  const std::uint32_t app_pid = facts->pid;

  AppInfo info;
  bool cached = false;
  {
    std::lock_guard lock(g_cache_mu);
    if (auto it = app_info_cache().find(app_pid); it != app_info_cache().end()) {
      // Copied out under the lock; the moves below then empty this copy and not the cached entry.
      info = it->second;
      cached = true;
    }
  }
  if (!cached) {
    // Computed without the lock: a slow process or icon never holds up other listings.
    info = compute_app_info(port, window, app_pid, *facts);
    std::lock_guard lock(g_cache_mu);
    // Two listings may both have missed and computed the same process; the later store replaces
    // the earlier one. Later windows of that process reuse the stored name and icon.
    app_info_cache()[app_pid] = info;
  }

  Described d;
  ShareSource& s = d.source;
  s.id = "window:" + std::to_string(window);
  s.kind = "window";
  s.name = std::move(title);
  s.app = std::move(info.app);
  s.icon = std::move(info.icon);
  // A minimized window skips the size test, so its extent may be zero or negative; clamping keeps
  // the unsigned conversion from wrapping.
  s.width = static_cast<std::uint32_t>(std::max<std::int64_t>(w, 0));
  s.height = static_cast<std::uint32_t>(std::max<std::int64_t>(h, 0));
  s.process_id = app_pid;
  d.wants_preview = thumb_width > 0 && !facts->minimized && !facts->hung;
  return d;
}

}  // namespace

std::optional<ShareSource> describe_window(SourcePort& port, std::int64_t window, std::uint32_t own_pid,
                                           std::uint32_t thumb_width) {
  auto d = describe_from_facts(port, window, port.window_facts(window), own_pid, thumb_width);
  if (!d) return std::nullopt;
  if (d->wants_preview) {
    if (auto img = port.grab_window(window))
      d->source.thumbnail = thumbnail_data_url(view_of(*img), d->source.width, d->source.height, thumb_width);
  }
  return std::move(d->source);
}

std::vector<ShareSource> list_sources(SourcePort& port, std::uint32_t thumb_width) {
  std::vector<ShareSource> out;
  // The previews are made last, all in one go, so that the display can overlap its grabs with
  // our scaling and encoding; `previewed[k]` is the entry of out that the k-th picture is for.
  std::vector<PictureSource> pictures;
  // Holds positions rather than pointers, because out may reallocate as entries are added.
  std::vector<std::size_t> previewed;
  if (auto monitors = port.monitors()) {
    for (std::size_t i = 0; i < monitors->size(); ++i) {
      const auto& m = (*monitors)[i];
      if (!m) continue;  // later monitors keep their positions
      auto w = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{m->right} - m->left, 0));
      auto h = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{m->bottom} - m->top, 0));
      ShareSource s;
      // The id carries the position in the monitor list, counted from 0, while the name counts
      // from 1: with an unreadable second monitor, the third is still "screen:2", shown as "Screen
      // 3".
      s.id = "screen:" + std::to_string(i);
      s.kind = "screen";
      s.name = "Screen " + std::to_string(i + 1);
      s.app = std::to_string(w) + " x " + std::to_string(h);
      s.width = w;
      s.height = h;
      if (thumb_width > 0) {
        pictures.push_back(PictureSource{*m, 0});
        previewed.push_back(out.size());
      }
      out.push_back(std::move(s));
    }
  }
  const auto own = static_cast<std::uint32_t>(::getpid());
  // A named empty value, so that the reference chosen in the loop stays valid when the port
  // returns fewer facts than windows.
  const std::optional<WindowFacts> kNoFacts;
  if (auto windows = port.windows()) {
    auto facts = port.windows_facts(*windows);
    for (std::size_t i = 0; i < windows->size(); ++i) {
      const std::int64_t win = (*windows)[i];
      const auto& f = i < facts.size() ? facts[i] : kNoFacts;
      auto d = describe_from_facts(port, win, f, own, thumb_width);
      if (!d) continue;
      if (d->wants_preview) {
        pictures.push_back(PictureSource{std::nullopt, win});
        previewed.push_back(out.size());
      }
      out.push_back(std::move(d->source));
    }
  }
  if (!pictures.empty()) {
    // Runs after the list is complete, so the positions in previewed are final. A missing picture
    // leaves the thumbnail empty, which the JSON writes as null.
    port.grab_pictures(pictures, [&](std::size_t k, const BgraView* picture) {
      if (!picture || k >= previewed.size()) return;
      ShareSource& s = out[previewed[k]];
      s.thumbnail = thumbnail_data_url(*picture, s.width, s.height, thumb_width);
    });
  }
  return out;
}

Result<ResolvedSource> resolve_source(SourcePort& port, std::string_view id, std::uint32_t webview_pid) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  constexpr std::string_view kScreen = "screen:", kWindow = "window:";
  if (id.starts_with(kScreen)) {
    auto index = parse_screen_index(id.substr(kScreen.size()));
    if (!index) return share_error(ShareFault::unknown_source);
    // Width 0 asks for no previews, so resolving a screen grabs no pictures.
    for (auto& s : list_sources(port, 0)) {
      // Compares the text of the id, so "screen:+1" or "screen:01" parses as 1 but matches no
      // listed "screen:1" and ends as unknown_source.
      if (s.id != id) continue;
      return ResolvedSource{
          ScreenTarget{*index}, s.name, s.width, s.height, true, webview_pid != 0 ? webview_pid : own};
    }
    return share_error(ShareFault::unknown_source);
  }
  if (id.starts_with(kWindow)) {
    auto handle = parse_window_handle(id.substr(kWindow.size()));
    if (!handle) return share_error(ShareFault::unknown_source);
    auto s = describe_window(port, *handle, own, 0);
    // Any filter that drops the window gives source_gone, for instance a title that has become
    // blank, not just a closed window.
    if (!s) return share_error(ShareFault::source_gone);
    // A window's sound is limited to its own process tree, where a screen takes everything except
    // the excluded tree.
    return ResolvedSource{WindowTarget{*handle}, s->name, s->width, s->height, false, s->process_id};
  }
  return share_error(ShareFault::unknown_source);
}

}  // namespace palvorn::share
