#include "platform/x11/x11_desktop.hpp"

#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/x11/x11_connection.hpp"

namespace palvorn::x11 {
namespace {

template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* r) {
  return {r, &std::free};
}

bool valid_window(std::int64_t w) { return w > 0 && w <= 0xFFFFFFFF; }

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string latin1_to_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The server knows the pid of each local client from its socket's credentials, in our own
// pid namespace; a window's declared pid may be a sandbox's own view, or simply absent.
// In two halves, so that many windows share one round trip.
std::optional<xcb_res_query_client_ids_cookie_t> request_pid_from_server(const Connection& c,
                                                                         xcb_window_t w) {
  if (!c.ext().res) return std::nullopt;
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  return xcb_res_query_client_ids(c.get(), 1, &spec);
}

std::optional<std::uint32_t> pid_from_server(const Connection& c,
                                             const std::optional<xcb_res_query_client_ids_cookie_t>& ck) {
  if (!ck) return std::nullopt;
  auto r = take(xcb_res_query_client_ids_reply(c.get(), *ck, nullptr));
  if (!r) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1)
      return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

// Not windows a user shares: tool palettes, menus, tooltips, splash screens and the like.
bool is_auxiliary_type(const Connection& c, const std::vector<std::uint32_t>& types) {
  for (Atom a : {Atom::type_toolbar, Atom::type_utility, Atom::type_menu, Atom::type_dropdown_menu,
                 Atom::type_popup_menu, Atom::type_tooltip, Atom::type_notification, Atom::type_combo,
                 Atom::type_dnd, Atom::type_splash})
    if (contains(types, c.atom(a))) return true;
  return false;
}

// The listing test for many windows at once: every request goes out before any reply is read.
// Shown or minimized, not withdrawn, not override-redirect, and not an auxiliary window.
std::vector<bool> listable(const Connection& c, const std::vector<xcb_window_t>& wins) {
  struct Pending {
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geo;
    xcb_get_property_cookie_t state, types;
  };
  std::vector<Pending> pending;
  pending.reserve(wins.size());
  for (auto w : wins)
    pending.push_back({xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
                       c.request_property(w, c.atom(Atom::wm_state), 2),
                       c.request_property(w, c.atom(Atom::net_wm_window_type), 64)});
  std::vector<bool> out;
  out.reserve(wins.size());
  for (auto& p : pending) {
    auto attrs = take(xcb_get_window_attributes_reply(c.get(), p.attrs, nullptr));
    auto geo = take(xcb_get_geometry_reply(c.get(), p.geo, nullptr));
    auto state_words = Connection::as_cardinals(c.property_reply(p.state));
    auto types = Connection::as_cardinals(c.property_reply(p.types));
    if (!attrs || !geo || attrs->override_redirect) {
      out.push_back(false);
      continue;
    }
    bool visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    if (!state_words.empty()) {
      auto state = state_words[0];
      visible =
          state == kIconicState || (state == kNormalState && attrs->map_state != XCB_MAP_STATE_UNMAPPED);
    }
    out.push_back(visible && !is_auxiliary_type(c, types));
  }
  return out;
}

// Redirects every top-level window, then waits a moment for the pictures that the redirection
// had to start empty: a window covered on screen draws its hidden part anew when asked (an
// expose). Windows that report a drawing are done; a hung one is waited for at most kSettle.
void redirect_and_settle(const Connection& conn) {
  constexpr auto kSettle = std::chrono::milliseconds(250);
  xcb_connection_t* c = conn.get();
  std::vector<xcb_damage_damage_t> damages;
  std::set<xcb_window_t> waiting;
  if (conn.ext().damage) {
    if (auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr))) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      const int n = xcb_query_tree_children_length(tree.get());
      std::vector<xcb_get_window_attributes_cookie_t> asked;
      for (int i = 0; i < n; ++i) asked.push_back(xcb_get_window_attributes(c, kids[i]));
      for (int i = 0; i < n; ++i) {
        auto a = take(xcb_get_window_attributes_reply(c, asked[i], nullptr));
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->override_redirect) continue;
        xcb_damage_damage_t d = xcb_generate_id(c);
        xcb_damage_create(c, d, kids[i], XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        damages.push_back(d);
        waiting.insert(kids[i]);
      }
    }
  }
  // Automatic redirection: the server goes on drawing the screen itself.
  xcb_composite_redirect_subwindows(c, conn.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  const std::uint8_t notify = conn.damage_event_base() + XCB_DAMAGE_NOTIFY;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    while (auto* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7F) == notify)
        waiting.erase(reinterpret_cast<xcb_damage_notify_event_t*>(ev)->drawable);
      std::free(ev);
    }
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto d : damages) xcb_damage_destroy(c, d);
  xcb_flush(c);
}

}  // namespace

X11Desktop::X11Desktop(std::unique_ptr<Connection> conn, std::string display, std::chrono::milliseconds hold)
    : conn_(std::move(conn)), display_(std::move(display)), hold_(hold) {}

X11Desktop::~X11Desktop() {
  {
    std::lock_guard lock(redirect_mu_);
    closing_ = true;
  }
  redirect_cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

std::shared_ptr<X11Desktop> X11Desktop::open(const char* display, std::chrono::milliseconds hold) {
  auto conn = Connection::open(display);
  if (!conn) return nullptr;
  std::string name = display ? display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(conn), std::move(name), hold));
}

std::unique_lock<std::mutex> X11Desktop::hold_redirection() {
  std::unique_lock lock(redirect_mu_);
  if (!conn_->ext().composite) return lock;
  last_need_ = std::chrono::steady_clock::now();
  if (redirected_) return lock;
  // Covered windows keep their own picture only while redirected; the whole desktop pays for it
  // (a pixmap per window, a copy per repaint), so only from a listing until the hold runs out.
  redirect_and_settle(*conn_);
  redirected_ = true;
  last_need_ = std::chrono::steady_clock::now();
  if (!keeper_.joinable()) keeper_ = std::thread([this] { end_redirection_when_idle(); });
  redirect_cv_.notify_all();
  return lock;
}

void X11Desktop::end_redirection_when_idle() {
  std::unique_lock lock(redirect_mu_);
  while (!closing_) {
    if (!redirected_) {
      redirect_cv_.wait(lock);
      continue;
    }
    const auto until = last_need_ + hold_;
    if (std::chrono::steady_clock::now() < until) {
      redirect_cv_.wait_until(lock, until);
      continue;
    }
    xcb_composite_unredirect_subwindows(conn_->get(), conn_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(conn_->get());
    redirected_ = false;
  }
}

std::optional<std::vector<std::optional<share::Rect>>> X11Desktop::monitors() { return conn_->monitors(); }

std::optional<std::vector<std::int64_t>> X11Desktop::windows() {
  // A listing starts here: its previews need the windows' own pictures.
  auto held = hold_redirection();
  auto list = conn_->client_list();
  // The stacking list runs bottom to top; the picker wants the top-most first.
  std::vector<xcb_window_t> top_first(list.rbegin(), list.rend());
  auto keep = listable(*conn_, top_first);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < top_first.size(); ++i)
    if (keep[i]) out.push_back(top_first[i]);
  return out;
}

namespace {

// Everything describing a window needs, asked at once; the replies then arrive in one round trip,
// and the requests of many windows share it too.
struct FactsRequest {
  xcb_window_t w = 0;
  xcb_get_geometry_cookie_t geo;
  xcb_translate_coordinates_cookie_t tr;
  xcb_get_property_cookie_t net_name, name, states, wm_state, desk, pid, types, ext, gtk, cls;
  std::optional<xcb_res_query_client_ids_cookie_t> server_pid;
};

FactsRequest request_facts(const Connection& c, xcb_window_t w) {
  // Titles are read whole (up to 256 KiB), so none ends in a cut character.
  constexpr std::uint32_t kTitleWords = 1u << 16;
  FactsRequest r;
  r.w = w;
  r.geo = xcb_get_geometry(c.get(), w);
  r.tr = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
  r.net_name = c.request_property(w, c.atom(Atom::net_wm_name), kTitleWords);
  r.name = c.request_property(w, XCB_ATOM_WM_NAME, kTitleWords);
  r.states = c.request_property(w, c.atom(Atom::net_wm_state), 64);
  r.wm_state = c.request_property(w, c.atom(Atom::wm_state), 2);
  r.desk = c.request_property(w, c.atom(Atom::net_wm_desktop), 1);
  r.pid = c.request_property(w, c.atom(Atom::net_wm_pid), 1);
  r.types = c.request_property(w, c.atom(Atom::net_wm_window_type), 64);
  r.ext = c.request_property(w, c.atom(Atom::net_frame_extents), 4);
  r.gtk = c.request_property(w, c.atom(Atom::gtk_frame_extents), 4);
  r.cls = c.request_property(w, XCB_ATOM_WM_CLASS, 256);
  r.server_pid = request_pid_from_server(c, w);
  return r;
}

// Reads every reply of `r` (so none is left behind) and builds the facts; `current` is the
// root's current desktop.
std::optional<share::WindowFacts> read_facts(const Connection& c, const FactsRequest& r,
                                             const std::vector<std::uint32_t>& current) {
  auto geo = take(xcb_get_geometry_reply(c.get(), r.geo, nullptr));
  auto tr = take(xcb_translate_coordinates_reply(c.get(), r.tr, nullptr));
  auto net_name = c.property_reply(r.net_name);
  auto name = c.property_reply(r.name);
  auto states = Connection::as_cardinals(c.property_reply(r.states));
  auto wm_state = Connection::as_cardinals(c.property_reply(r.wm_state));
  auto desk = Connection::as_cardinals(c.property_reply(r.desk));
  auto pid = Connection::as_cardinals(c.property_reply(r.pid));
  auto types = Connection::as_cardinals(c.property_reply(r.types));
  auto ext = Connection::as_cardinals(c.property_reply(r.ext));
  auto gtk = Connection::as_cardinals(c.property_reply(r.gtk));
  auto cls = c.property_reply(r.cls);
  auto server_pid = pid_from_server(c, r.server_pid);
  if (!geo) return std::nullopt;

  share::WindowFacts f;
  if (net_name && net_name->type == c.atom(Atom::utf8_string) && net_name->format == 8)
    f.title.assign(net_name->bytes.begin(), net_name->bytes.end());
  else if (name && name->format == 8)
    f.title = name->type == XCB_ATOM_STRING ? latin1_to_utf8(name->bytes)
                                            : std::string(name->bytes.begin(), name->bytes.end());
  f.minimized = !wm_state.empty() && wm_state[0] == kIconicState;
  bool hidden = contains(states, c.atom(Atom::net_wm_state_hidden));
  // Hidden without being minimized, or placed on another workspace: present but not shown.
  bool elsewhere = !desk.empty() && !current.empty() && desk[0] != 0xFFFFFFFF && desk[0] != current[0];
  f.cloaked = (hidden && !f.minimized) || elsewhere;
  // The declared pid stands in only where the server cannot tell (a remote client).
  f.pid = server_pid.value_or(!pid.empty() ? pid[0] : 0);
  f.desktop_or_dock = contains(types, c.atom(Atom::type_desktop)) || contains(types, c.atom(Atom::type_dock));
  if (tr)
    f.frame = visible_frame(tr->dst_x, tr->dst_y, geo->width, geo->height, extents_of(ext), extents_of(gtk));
  if (cls && cls->format == 8) {
    std::string raw(cls->bytes.begin(), cls->bytes.end());
    auto nul = raw.find('\0');
    f.wm_instance = raw.substr(0, nul);
    if (nul != std::string::npos) {
      auto rest = raw.substr(nul + 1);
      f.wm_class = rest.substr(0, rest.find('\0'));
    }
  }
  return f;
}

}  // namespace

std::optional<share::WindowFacts> X11Desktop::window_facts(std::int64_t window) {
  const std::int64_t one[] = {window};
  return std::move(windows_facts(one)[0]);
}

std::vector<std::optional<share::WindowFacts>> X11Desktop::windows_facts(
    std::span<const std::int64_t> windows) {
  const Connection& c = *conn_;
  auto current_ck = c.request_property(c.root(), c.atom(Atom::net_current_desktop), 1);
  std::vector<std::optional<FactsRequest>> asked;
  asked.reserve(windows.size());
  for (auto window : windows)
    asked.push_back(valid_window(window) ? std::optional(request_facts(c, static_cast<xcb_window_t>(window)))
                                         : std::nullopt);
  auto current = Connection::as_cardinals(c.property_reply(current_ck));
  std::vector<std::optional<share::WindowFacts>> out;
  out.reserve(windows.size());
  for (const auto& r : asked) out.push_back(r ? read_facts(c, *r, current) : std::nullopt);
  return out;
}

std::optional<std::string> X11Desktop::process_image_path(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

std::optional<share::BgraImage> X11Desktop::window_icon(std::int64_t window) {
  if (!valid_window(window)) return std::nullopt;
  // Up to 4 MiB of icon data: enough for a 1024 x 1024 icon.
  auto data = conn_->cardinals(static_cast<xcb_window_t>(window), conn_->atom(Atom::net_wm_icon), 1u << 20);
  // Entries of width, height, then width * height ARGB values. Prefer 32 x 32, else the
  // smallest larger one, else the largest.
  std::size_t best = SIZE_MAX;
  std::uint64_t best_w = 0, best_h = 0;
  auto better = [&](std::uint64_t w, std::uint64_t h) {
    if (best == SIZE_MAX) return true;
    bool fits = w >= 32 && h >= 32, best_fits = best_w >= 32 && best_h >= 32;
    if (w == 32 && h == 32) return true;
    if (best_w == 32 && best_h == 32) return false;
    if (fits != best_fits) return fits;
    return fits ? w * h < best_w * best_h : w * h > best_w * best_h;
  };
  for (std::size_t i = 0; i + 2 <= data.size();) {
    std::uint64_t w = data[i], h = data[i + 1];
    if (w == 0 || h == 0 || w * h > data.size() - i - 2) break;
    if (better(w, h)) best = i, best_w = w, best_h = h;
    i += 2 + w * h;
  }
  if (best == SIZE_MAX) return std::nullopt;
  share::BgraImage img{static_cast<std::uint32_t>(best_w), static_cast<std::uint32_t>(best_h), {}};
  img.pixels.resize(best_w * best_h * 4);
  for (std::size_t p = 0; p < best_w * best_h; ++p) {
    std::uint32_t argb = data[best + 2 + p];
    img.pixels[p * 4 + 0] = argb & 0xFF;
    img.pixels[p * 4 + 1] = (argb >> 8) & 0xFF;
    img.pixels[p * 4 + 2] = (argb >> 16) & 0xFF;
    img.pixels[p * 4 + 3] = (argb >> 24) & 0xFF;
  }
  return img;
}

std::optional<share::BgraImage> X11Desktop::grab_screen(const share::Rect& r) {
  if (r.right <= r.left || r.bottom <= r.top || r.right - r.left > 0xFFFF || r.bottom - r.top > 0xFFFF)
    return std::nullopt;
  return conn_->image(conn_->root(), static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top),
                      static_cast<std::uint16_t>(r.right - r.left),
                      static_cast<std::uint16_t>(r.bottom - r.top));
}

std::optional<share::BgraImage> X11Desktop::grab_window(std::int64_t window) {
  if (!valid_window(window)) return std::nullopt;
  // Only the visible frame: a program drawing its own frame leaves its shadow margin out.
  auto region = conn_->frame_region(static_cast<xcb_window_t>(window));
  if (!region) return std::nullopt;
  {
    auto held = hold_redirection();
    if (auto img = conn_->window_picture(region->top, region->in_picture)) return img;
  }
  // Without Composite: what the screen shows where the frame is.
  return grab_screen(region->on_root);
}

namespace {

// A rectangle of a drawable, asked for with GetImage and read later.
struct ImageAsk {
  xcb_get_image_cookie_t cookie;
  std::uint16_t w = 0, h = 0;
};

std::optional<ImageAsk> ask_image(xcb_connection_t* c, xcb_drawable_t d, const share::Rect& r) {
  if (r.right <= r.left || r.bottom <= r.top || r.right - r.left > 0xFFFF || r.bottom - r.top > 0xFFFF)
    return std::nullopt;
  const auto w = static_cast<std::uint16_t>(r.right - r.left),
             h = static_cast<std::uint16_t>(r.bottom - r.top);
  return ImageAsk{xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<std::int16_t>(r.left),
                                static_cast<std::int16_t>(r.top), w, h, ~0u),
                  w, h};
}

// The pixels of a GetImage reply, seen in place: no copy of what can be megabytes per window.
struct ImageRead {
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply{nullptr, &std::free};
  share::BgraView view;
};

std::optional<ImageRead> read_image(const Connection& conn, const ImageAsk& ask) {
  ImageRead out;
  out.reply = take(xcb_get_image_reply(conn.get(), ask.cookie, nullptr));
  if (!out.reply || !conn.bgrx_depth(out.reply->depth)) return std::nullopt;
  const std::size_t need = std::size_t{ask.w} * ask.h * 4;
  if (static_cast<std::size_t>(xcb_get_image_data_length(out.reply.get())) < need) return std::nullopt;
  out.view = share::BgraView{xcb_get_image_data(out.reply.get()), ask.w, ask.h, std::uint32_t{ask.w} * 4};
  return out;
}

}  // namespace

void X11Desktop::grab_pictures(std::span<const share::PictureSource> sources, const share::PictureUse& use) {
  xcb_connection_t* c = conn_->get();
  // Where each window's visible frame is: the requests of all windows share each round trip.
  std::vector<xcb_window_t> wins;
  std::vector<std::size_t> region_of(sources.size(), SIZE_MAX);
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (!sources[i].screen && valid_window(sources[i].window)) {
      region_of[i] = wins.size();
      wins.push_back(static_cast<xcb_window_t>(sources[i].window));
    }
  const auto regions = conn_->frame_regions(wins);

  // One source's requests in flight. A window is read from its Composite pixmap, or else from
  // what the screen shows where its frame is (as grab_window does).
  struct InFlight {
    std::size_t index;
    std::optional<ImageAsk> image;
    std::optional<share::Rect> on_screen;  // a window's fallback
    std::optional<xcb_void_cookie_t> name, release;
  };
  auto issue = [&](std::size_t i) {
    InFlight f{i, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (sources[i].screen) {
      f.image = ask_image(c, conn_->root(), *sources[i].screen);
      return f;
    }
    if (region_of[i] == SIZE_MAX || !regions[region_of[i]]) return f;
    const auto& region = *regions[region_of[i]];
    f.on_screen = region.on_root;
    const share::Rect& part = region.in_picture;
    if (!conn_->ext().composite || part.left < 0 || part.top < 0 || part.right > 0xFFFF ||
        part.bottom > 0xFFFF)
      return f;
    // Held only while the requests are queued: a later end of the redirection reaches the server
    // after them, and the named pixmap keeps the picture.
    auto held = hold_redirection();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    f.name = xcb_composite_name_window_pixmap_checked(c, region.top, pixmap);
    f.image = ask_image(c, pixmap, part);
    f.release = xcb_free_pixmap_checked(c, pixmap);
    return f;
  };
  // A few sources ahead: the server reads the next pictures while `use` scales and encodes this
  // one, and no more than these few replies wait in memory at once.
  constexpr std::size_t kAhead = 3;
  std::deque<InFlight> flight;
  std::size_t next = 0;
  while (next < sources.size() || !flight.empty()) {
    while (next < sources.size() && flight.size() < kAhead) flight.push_back(issue(next++));
    InFlight f = std::move(flight.front());
    flight.pop_front();
    std::optional<ImageRead> img;
    if (f.image) img = read_image(*conn_, *f.image);
    // Their errors, if any, are of no interest: the image reply already told.
    if (f.name) xcb_discard_reply(c, f.name->sequence);
    if (f.release) xcb_discard_reply(c, f.release->sequence);
    if (!img && f.on_screen) {
      if (auto ask = ask_image(c, conn_->root(), *f.on_screen)) img = read_image(*conn_, *ask);
    }
    use(f.index, img ? &img->view : nullptr);
  }
  xcb_flush(c);
}

bool X11Desktop::supported() {
  const auto& e = conn_->ext();
  return e.shm && e.composite && e.damage;
}

bool X11Desktop::window_capturable(std::int64_t window) {
  return valid_window(window) && listable(*conn_, {static_cast<xcb_window_t>(window)})[0];
}

Result<std::size_t> X11Desktop::monitor_count() {
  auto m = conn_->monitors();
  if (!m) return Error{"the display's monitors could not be read"};
  return m->size();
}

}  // namespace palvorn::x11
