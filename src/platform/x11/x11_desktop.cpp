#include "platform/x11/x11_desktop.hpp"

#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
std::optional<std::uint32_t> pid_from_server(const Connection& c, xcb_window_t w) {
  if (!c.ext().res) return std::nullopt;
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto r =
      take(xcb_res_query_client_ids_reply(c.get(), xcb_res_query_client_ids(c.get(), 1, &spec), nullptr));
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

std::optional<share::WindowFacts> X11Desktop::window_facts(std::int64_t window) {
  if (!valid_window(window)) return std::nullopt;
  const auto w = static_cast<xcb_window_t>(window);
  const Connection& c = *conn_;
  // Everything is asked at once; the replies then arrive in one round trip.
  auto geo_ck = xcb_get_geometry(c.get(), w);
  auto tr_ck = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
  // Titles are read whole (up to 256 KiB), so none ends in a cut character.
  constexpr std::uint32_t kTitleWords = 1u << 16;
  auto net_name_ck = c.request_property(w, c.atom(Atom::net_wm_name), kTitleWords);
  auto name_ck = c.request_property(w, XCB_ATOM_WM_NAME, kTitleWords);
  auto states_ck = c.request_property(w, c.atom(Atom::net_wm_state), 64);
  auto wm_state_ck = c.request_property(w, c.atom(Atom::wm_state), 2);
  auto desk_ck = c.request_property(w, c.atom(Atom::net_wm_desktop), 1);
  auto current_ck = c.request_property(c.root(), c.atom(Atom::net_current_desktop), 1);
  auto pid_ck = c.request_property(w, c.atom(Atom::net_wm_pid), 1);
  auto types_ck = c.request_property(w, c.atom(Atom::net_wm_window_type), 64);
  auto ext_ck = c.request_property(w, c.atom(Atom::net_frame_extents), 4);
  auto gtk_ck = c.request_property(w, c.atom(Atom::gtk_frame_extents), 4);
  auto class_ck = c.request_property(w, XCB_ATOM_WM_CLASS, 256);

  auto geo = take(xcb_get_geometry_reply(c.get(), geo_ck, nullptr));
  auto tr = take(xcb_translate_coordinates_reply(c.get(), tr_ck, nullptr));
  auto net_name = c.property_reply(net_name_ck);
  auto name = c.property_reply(name_ck);
  auto states = Connection::as_cardinals(c.property_reply(states_ck));
  auto wm_state = Connection::as_cardinals(c.property_reply(wm_state_ck));
  auto desk = Connection::as_cardinals(c.property_reply(desk_ck));
  auto current = Connection::as_cardinals(c.property_reply(current_ck));
  auto pid = Connection::as_cardinals(c.property_reply(pid_ck));
  auto types = Connection::as_cardinals(c.property_reply(types_ck));
  auto ext = Connection::as_cardinals(c.property_reply(ext_ck));
  auto gtk = Connection::as_cardinals(c.property_reply(gtk_ck));
  auto cls = c.property_reply(class_ck);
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
  f.pid = pid_from_server(c, w).value_or(!pid.empty() ? pid[0] : 0);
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
