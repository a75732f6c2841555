#pragma once
// One xcb connection with the atoms and extension versions the share needs, and small
// property and image helpers. Internal to the X11 layer.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "share/sources.hpp"

namespace palvorn::x11 {

enum class Atom {
  net_client_list,
  net_client_list_stacking,
  net_wm_name,
  utf8_string,
  net_wm_state,
  net_wm_state_hidden,
  net_wm_pid,
  net_wm_window_type,
  type_desktop,
  type_dock,
  type_toolbar,
  type_utility,
  type_menu,
  type_dropdown_menu,
  type_popup_menu,
  type_tooltip,
  type_notification,
  type_combo,
  type_dnd,
  type_splash,
  net_frame_extents,
  wm_state,
  net_wm_icon,
  net_wm_desktop,
  net_current_desktop,
  gtk_frame_extents,
  count_
};

// ICCCM WM_STATE values.
inline constexpr std::uint32_t kWithdrawnState = 0;
inline constexpr std::uint32_t kNormalState = 1;
inline constexpr std::uint32_t kIconicState = 3;

struct Extensions {
  bool randr = false;  // 1.5, for monitors
  bool shm = false;
  bool composite = false;  // 0.2, for window pixmaps
  bool damage = false;
  bool res = false;     // client pids
  bool xfixes = false;  // the cursor image
};

// Frame margins: left, right, top, bottom.
struct Extents {
  std::int32_t left = 0, right = 0, top = 0, bottom = 0;
};
// Extents from a CARDINAL[4] property; none when absent or malformed.
std::optional<Extents> extents_of(const std::vector<std::uint32_t>& words);

// The visible frame on the root of a client window at (x, y) of w x h: grown by the window
// manager's frame (_NET_FRAME_EXTENTS) and shrunk by the invisible margin (shadows, resize
// borders) that a program drawing its own frame declares (_GTK_FRAME_EXTENTS). A margin that
// would leave nothing is ignored.
share::Rect visible_frame(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                          const std::optional<Extents>& wm_frame, const std::optional<Extents>& own_margin);

// Where a client window's visible frame is, as far as its top-level window's picture holds it:
// inside that picture (the Composite pixmap, whose origin is the top-level's outer corner), and
// the same rectangle on the root.
struct FrameRegion {
  xcb_window_t top = 0;
  share::Rect on_root;
  share::Rect in_picture;
};

class Connection {
 public:
  static std::unique_ptr<Connection> open(const char* display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(Atom a) const { return atoms_[static_cast<int>(a)]; }
  const Extensions& ext() const { return ext_; }
  std::uint8_t damage_event_base() const { return damage_event_; }
  std::uint8_t randr_event_base() const { return randr_event_; }

  // Raw property bytes (any type) and the property's actual type; none when absent.
  struct Property {
    xcb_atom_t type = 0;
    std::uint8_t format = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Property> property(xcb_window_t w, xcb_atom_t prop, std::uint32_t max_words = 1u << 16) const;
  // The same in two halves, so that many requests share one round trip.
  xcb_get_property_cookie_t request_property(xcb_window_t w, xcb_atom_t prop,
                                             std::uint32_t max_words = 1u << 16) const;
  std::optional<Property> property_reply(xcb_get_property_cookie_t cookie) const;
  static std::vector<std::uint32_t> as_cardinals(const std::optional<Property>& p);
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop,
                                       std::uint32_t max_words = 1u << 16) const;
  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t prop) const;
  std::optional<std::uint32_t> wm_state(xcb_window_t w) const;
  std::vector<std::uint32_t> client_list() const;  // bottom to top

  std::optional<std::vector<std::optional<share::Rect>>> monitors() const;
  // The child of the root that holds `w` (the window manager's frame, or `w` itself).
  std::optional<xcb_window_t> top_level(xcb_window_t w) const;
  // None when the window is gone or its visible frame lies outside its top-level's picture.
  std::optional<FrameRegion> frame_region(xcb_window_t client) const;
  // The same for several windows, in the order given, with the requests of all of them sharing
  // each round trip.
  std::vector<std::optional<FrameRegion>> frame_regions(std::span<const xcb_window_t> clients) const;
  // A rectangle of a top-level window's picture through Composite; none when unavailable
  // (for instance while unmapped).
  std::optional<share::BgraImage> window_picture(xcb_window_t top, const share::Rect& part) const;
  // A rectangle of a drawable through GetImage.
  std::optional<share::BgraImage> image(xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint16_t w,
                                        std::uint16_t h) const;
  // Whether the server stores 32-bit pixels of this depth as B, G, R, X bytes.
  bool bgrx_depth(std::uint8_t depth) const;

 private:
  Connection() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<xcb_atom_t> atoms_;
  Extensions ext_;
  std::uint8_t damage_event_ = 0;
  std::uint8_t randr_event_ = 0;
  bool lsb_first_ = true;
};

}  // namespace palvorn::x11
