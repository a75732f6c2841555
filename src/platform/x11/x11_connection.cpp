/*
 * Opens an X display connection and answers questions about it for the capture code: which
 * extensions are usable, where monitors and windows lie, what a window's properties hold, and what
 * its picture looks like. Opening fills in the root window, byte order, atoms and extension flags
 * once, and the later queries rely on them. Requests are sent first and their replies collected
 * afterwards, in batches where many windows are asked about, because every wait costs a round trip
 * to the server. A window can vanish between two requests, so a failed reply becomes an empty
 * result.
 */
#include "platform/x11/x11_connection.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace palvorn::x11 {
namespace {

// Replies from xcb are allocated with malloc, so the owner must release them with free, not
// delete. A null reply gives an empty pointer, which callers test to detect failure.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> take(T* r) {
  return Reply<T>(r, &std::free);
}

// The atoms are stored in this order, so each name must stand at the position of its Atom
// enumerator.
constexpr const char* kAtomNames[] = {
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_FRAME_EXTENTS",
    "WM_STATE",
    "_NET_WM_ICON",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_GTK_FRAME_EXTENTS",
};
// Catches a name added without its enumerator, or the reverse. It compares counts only, so two
// swapped entries would still compile.
static_assert(std::size(kAtomNames) == static_cast<std::size_t>(Atom::count_));

}  // namespace

// A null display name makes xcb use the DISPLAY environment variable. The result is null when the
// connection fails or the requested screen does not exist; a lacking extension only leaves its
// flag unset.
std::unique_ptr<Connection> Connection::open(const char* display) {
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_num);
  if (!c || xcb_connection_has_error(c)) {
    // A connection in the error state still has to be disconnected to free its memory.
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  // From here the object owns the connection, so an early return closes it through the destructor.
  std::unique_ptr<Connection> conn(new Connection);
  conn->c_ = c;
  const xcb_setup_t* setup = xcb_get_setup(c);
  conn->lsb_first_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  auto it = xcb_setup_roots_iterator(setup);
  // Steps to the screen named in the display string: for ":0.1" it advances once. Running out of
  // screens leaves rem at 0.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  conn->root_ = it.data->root;

  std::vector<xcb_intern_atom_cookie_t> cookies;
  // All the names are sent before the first reply is read, so the table costs about one round
  // trip. The 0 asks the server to create atoms it does not know yet.
  for (const char* name : kAtomNames) cookies.push_back(xcb_intern_atom(c, 0, std::strlen(name), name));
  for (auto& ck : cookies) {
    auto r = take(xcb_intern_atom_reply(c, ck, nullptr));
    // A failed reply still takes a slot, otherwise all later atoms would shift by one.
    conn->atoms_.push_back(r ? r->atom : xcb_atom_t{XCB_ATOM_NONE});
  }

  // Each extension must be asked for its version before use on this connection.
  if (xcb_get_extension_data(c, &xcb_randr_id)->present) {
    auto r = take(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitor queries came with RandR 1.5: a server answering 1.4 is refused, 1.5 and 2.0 pass.
    conn->ext_.randr = r && (r->major_version > 1 || r->minor_version >= 5);
    conn->randr_event_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
  }
  if (xcb_get_extension_data(c, &xcb_shm_id)->present) {
    auto r = take(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    conn->ext_.shm = r != nullptr;
  }
  if (xcb_get_extension_data(c, &xcb_composite_id)->present) {
    auto r = take(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    // Naming a window's pixmap, which window pictures depend on, came with Composite 0.2.
    conn->ext_.composite = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (xcb_get_extension_data(c, &xcb_damage_id)->present) {
    auto r = take(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    conn->ext_.damage = r != nullptr;
    // The server assigns event numbers to extensions at run time, so a Damage event is recognised
    // by this base plus its own offset.
    conn->damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  }
  if (xcb_get_extension_data(c, &xcb_res_id)->present) {
    auto r = take(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    conn->ext_.res = r && (r->server_major > 1 || r->server_minor >= 2);
  }
  if (xcb_get_extension_data(c, &xcb_xfixes_id)->present) {
    auto r = take(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    conn->ext_.xfixes = r && r->major_version >= 1;
  }
  return conn;
}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

// Sends the request without waiting. The limit counts 4-byte units, and a longer value arrives cut
// short. The cookie should go to property_reply, or the answer stays queued on the connection.
xcb_get_property_cookie_t Connection::request_property(xcb_window_t w, xcb_atom_t prop,
                                                       std::uint32_t max_words) const {
  return xcb_get_property(c_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, max_words);
}

std::optional<Connection::Property> Connection::property_reply(xcb_get_property_cookie_t cookie) const {
  auto r = take(xcb_get_property_reply(c_, cookie, nullptr));
  // Type NONE means the window lacks the property. A property that exists but is empty still
  // returns a Property, with no bytes.
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
  p.bytes.assign(data, data + xcb_get_property_value_length(r.get()));
  return p;
}

std::optional<Connection::Property> Connection::property(xcb_window_t w, xcb_atom_t prop,
                                                         std::uint32_t max_words) const {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  return property_reply(request_property(w, prop, max_words));
}

// An absent property and one of another format both give an empty list. On the wire xcb packs
// 32-bit items into 4 bytes each, so 16 bytes become 4 values.
std::vector<std::uint32_t> Connection::as_cardinals(const std::optional<Property>& p) {
  std::vector<std::uint32_t> out;
  if (!p || p->format != 32) return out;
  out.resize(p->bytes.size() / 4);
  std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
  return out;
}

std::vector<std::uint32_t> Connection::cardinals(xcb_window_t w, xcb_atom_t prop,
                                                 std::uint32_t max_words) const {
  return as_cardinals(property(w, prop, max_words));
}

std::optional<std::uint32_t> Connection::cardinal(xcb_window_t w, xcb_atom_t prop) const {
  auto v = cardinals(w, prop, 1);
  if (v.empty()) return std::nullopt;
  return v[0];
}

// The first word of WM_STATE is the state itself, so reading one word is enough.
std::optional<std::uint32_t> Connection::wm_state(xcb_window_t w) const {
  return cardinal(w, atom(Atom::wm_state));
}

std::vector<std::uint32_t> Connection::client_list() const {
  auto list = cardinals(root_, atom(Atom::net_client_list_stacking));
  // Used when the window manager offers no stacking order. An empty result can therefore mean no
  // windows or no list at all.
  if (list.empty()) list = cardinals(root_, atom(Atom::net_client_list));
  return list;
}

// None means the query itself failed, while an empty list means no active monitor. Positions
// follow the server's order, and screen targets index into them. Right and bottom are exclusive: a
// 1920 wide monitor at x 1920 spans 1920 to 3840.
std::optional<std::vector<std::optional<share::Rect>>> Connection::monitors() const {
  if (!ext_.randr) return std::nullopt;
  auto r = take(xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
  if (!r) return std::nullopt;
  std::vector<std::optional<share::Rect>> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    out.push_back(share::Rect{m->x, m->y, m->x + m->width, m->y + m->height});
  }
  return out;
}

// Climbs parent by parent, one round trip per level, to the ancestor directly under the root; a
// window already there is returned itself. The limit of 64 levels bounds the climb, and a window
// that vanishes on the way gives none.
std::optional<xcb_window_t> Connection::top_level(xcb_window_t w) const {
  for (int depth = 0; depth < 64; ++depth) {
    auto r = take(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    if (!r) return std::nullopt;
    if (r->parent == root_ || r->parent == XCB_WINDOW_NONE) return w;
    w = r->parent;
  }
  return std::nullopt;
}

// True only when pixels of this depth take four bytes with the lowest byte first. Depth alone does
// not settle that, since a server may store depth 24 in 24 bits, so its format table is consulted.
bool Connection::bgrx_depth(std::uint8_t depth) const {
  if (!lsb_first_ || (depth != 24 && depth != 32)) return false;
  const xcb_setup_t* setup = xcb_get_setup(c_);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  return false;
}

std::optional<share::BgraImage> Connection::image(xcb_drawable_t d, std::int16_t x, std::int16_t y,
                                                  std::uint16_t w, std::uint16_t h) const {
  if (w == 0 || h == 0) return std::nullopt;
  auto r = take(
      xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, w, h, ~0u), nullptr));
  if (!r || !bgrx_depth(r->depth)) return std::nullopt;
  auto len = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
  // Rows of 32-bit pixels need no padding, so 100 by 50 takes exactly 20000 bytes. A shorter reply
  // is refused before copying.
  std::size_t need = static_cast<std::size_t>(w) * h * 4;
  if (len < need) return std::nullopt;
  share::BgraImage img{w, h, {}};
  const std::uint8_t* data = xcb_get_image_data(r.get());
  img.pixels.assign(data, data + need);
  // Depth-24 pixels leave their fourth byte undefined.
  if (r->depth == 24)
    for (std::size_t i = 3; i < need; i += 4) img.pixels[i] = 255;
  return img;
}

// Copies part of a top-level window's picture, in the picture's own coordinates. The server names
// a pixmap only for a redirected, viewable window; otherwise the result is none.
std::optional<share::BgraImage> Connection::window_picture(xcb_window_t top, const share::Rect& part) const {
  if (!ext_.composite) return std::nullopt;
  if (part.right <= part.left || part.bottom <= part.top || part.left < 0 || part.top < 0 ||
      part.right > 0xFFFF || part.bottom > 0xFFFF)
    return std::nullopt;
  xcb_pixmap_t pixmap = xcb_generate_id(c_);
  // The checked form waits for the verdict, so the pixmap is not read or freed when it was never
  // created.
  if (auto* err = xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, top, pixmap))) {
    std::free(err);
    return std::nullopt;
  }
  auto out = image(pixmap, static_cast<std::int16_t>(part.left), static_cast<std::int16_t>(part.top),
                   static_cast<std::uint16_t>(part.right - part.left),
                   static_cast<std::uint16_t>(part.bottom - part.top));
  // Freed whether or not the read worked; the image holds its own copy of the pixels.
  xcb_free_pixmap(c_, pixmap);
  xcb_flush(c_);
  return out;
}

std::optional<Extents> extents_of(const std::vector<std::uint32_t>& words) {
  if (words.size() != 4) return std::nullopt;
  // Rejects values such as 0xFFFFFFFF, which would turn negative in the signed fields.
  for (auto v : words)
    if (v > 0x7FFF) return std::nullopt;
  return Extents{static_cast<std::int32_t>(words[0]), static_cast<std::int32_t>(words[1]),
                 static_cast<std::int32_t>(words[2]), static_cast<std::int32_t>(words[3])};
}

// Grows the client area by the window manager's borders, then trims the shadow margin the program
// declares. A client at 100,100 sized 800 by 600 with a margin of 20 on each side gives 120,120 to
// 880,680.
share::Rect visible_frame(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                          const std::optional<Extents>& wm_frame, const std::optional<Extents>& own_margin) {
  const Extents f = wm_frame.value_or(Extents{});
  share::Rect r{x - f.left, y - f.top, x + static_cast<std::int32_t>(w) + f.right,
                y + static_cast<std::int32_t>(h) + f.bottom};
  if (own_margin) {
    const Extents& m = *own_margin;
    // A margin that would leave nothing is ignored: 20 plus 20 on a 40 wide window fails the test.
    // The 64-bit sum keeps the comparison with the unsigned size signed.
    if (std::int64_t{m.left} + m.right < w && std::int64_t{m.top} + m.bottom < h) {
      r.left += m.left;
      r.top += m.top;
      r.right -= m.right;
      r.bottom -= m.bottom;
    }
  }
  return r;
}

std::optional<FrameRegion> Connection::frame_region(xcb_window_t client) const {
  return frame_regions(std::span<const xcb_window_t>(&client, 1))[0];
}

// Entry i of the result belongs to clients[i], and stays empty when that window vanished or shows
// nothing. Ten windows nested two levels deep need two round trips for the climb, not twenty.
std::vector<std::optional<FrameRegion>> Connection::frame_regions(
    std::span<const xcb_window_t> clients) const {
  const std::size_t n = clients.size();
  // The child of the root holding each window, one level of the tree per round trip for all.
  std::vector<std::optional<xcb_window_t>> top(n);
  std::vector<xcb_window_t> at(clients.begin(), clients.end());
  // Indices of the windows still on their way up; at holds the ancestor each has reached.
  std::vector<std::size_t> climbing(n);
  for (std::size_t i = 0; i < n; ++i) climbing[i] = i;
  for (int depth = 0; depth < 64 && !climbing.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> asked;
    asked.reserve(climbing.size());
    for (auto i : climbing) asked.push_back(xcb_query_tree(c_, at[i]));
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < climbing.size(); ++k) {
      const std::size_t i = climbing[k];
      auto r = take(xcb_query_tree_reply(c_, asked[k], nullptr));
      // A vanished window leaves the climb with its top unset, and the later steps skip it.
      if (!r) continue;
      if (r->parent == root_ || r->parent == XCB_WINDOW_NONE) {
        top[i] = at[i];
      } else {
        at[i] = r->parent;
        still.push_back(i);
      }
    }
    climbing = std::move(still);
  }

  struct Asked {
    xcb_get_geometry_cookie_t geo;
    xcb_translate_coordinates_cookie_t tr;
    xcb_get_geometry_cookie_t top_geo;
    xcb_get_property_cookie_t net, gtk;
  };
  std::vector<std::optional<Asked>> asked(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!top[i]) continue;
    const xcb_window_t client = clients[i];
    asked[i] =
        Asked{xcb_get_geometry(c_, client), xcb_translate_coordinates(c_, client, root_, 0, 0),
              xcb_get_geometry(c_, *top[i]), request_property(client, atom(Atom::net_frame_extents), 4),
              request_property(client, atom(Atom::gtk_frame_extents), 4)};
  }
  std::vector<std::optional<FrameRegion>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!asked[i]) continue;
    const Asked& a = *asked[i];
    auto geo = take(xcb_get_geometry_reply(c_, a.geo, nullptr));
    auto tr = take(xcb_translate_coordinates_reply(c_, a.tr, nullptr));
    auto top_geo = take(xcb_get_geometry_reply(c_, a.top_geo, nullptr));
    auto net = extents_of(as_cardinals(property_reply(a.net)));
    auto gtk = extents_of(as_cardinals(property_reply(a.gtk)));
    // Checked only after all five replies are read, so none is left queued on the connection.
    if (!geo || !tr || !top_geo) continue;
    FrameRegion region;
    region.top = *top[i];
    region.on_root = visible_frame(tr->dst_x, tr->dst_y, geo->width, geo->height, net, gtk);
    // The top-level's picture covers its outer rectangle, border included, from its outer corner.
    const std::int32_t pw = top_geo->width + 2 * top_geo->border_width;
    const std::int32_t ph = top_geo->height + 2 * top_geo->border_width;
    const share::Rect& v = region.on_root;
    // Shifts the frame from root to picture coordinates and clips it to the picture. With the
    // top-level at 100,100 and sized 800 by 600, a frame of 120,120 to 880,680 becomes 20,20 to
    // 780,580.
    region.in_picture = share::Rect{std::max(v.left - top_geo->x, 0), std::max(v.top - top_geo->y, 0),
                                    std::min(v.right - top_geo->x, pw), std::min(v.bottom - top_geo->y, ph)};
    const share::Rect& p = region.in_picture;
    // Nothing is left after clipping, so the entry stays empty. Otherwise the root rectangle is
    // rebuilt from the clipped one, keeping both the same size; the pointer is placed in the
    // picture by subtracting its corner.
    if (p.right <= p.left || p.bottom <= p.top) continue;
    // What the picture can give, on the root.
    region.on_root =
        share::Rect{p.left + top_geo->x, p.top + top_geo->y, p.right + top_geo->x, p.bottom + top_geo->y};
    out[i] = region;
  }
  return out;
}

}  // namespace palvorn::x11
