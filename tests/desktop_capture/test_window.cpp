// A small X11 program for the capture tests: it makes top-level windows with known titles,
// classes, icons and solid colours, and changes them on command. One command per stdin line,
// one answer line on stdout:
//   new W H RRGGBB CLASS ICON DECOR TITLE...  -> window id   (ICON: RRGGBB | legacy:RRGGBB | none;
//                                                              DECOR: 1 framed, 0 undecorated;
//                                                              TITLE: the rest of the line, as is)
//   paint ID RRGGBB | move ID X Y | iconify ID | hide ID | destroy ID | sync  -> ok
//   margin ID N RRGGBB  -> ok   (an N-pixel shadow margin of that colour, declared in
//                                _GTK_FRAME_EXTENTS, as programs drawing their own frame do)
//   cursor ID           -> ok   (a 16 x 16 ARGB cursor, hotspot (2, 3): columns 0-7 opaque
//                                magenta, columns 8-15 half-transparent white)
//   pointer ID X Y      -> ok   (moves the pointer to X, Y of the window)
//   animate ID FPS      -> ok   (repaints the window FPS times a second with a different picture
//                                each time: a detailed pattern scrolling up with a block moving
//                                across it, for measuring a share of moving content; 0 stops)
//   animate ID FPS plain -> ok  (the same with only the block moving, on the window's colour)
// It repaints its windows on Expose and exits at the end of its input. Under a window manager,
// `new` answers once the window is managed, and the program ends once its windows no longer are.
#include <poll.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_screen_t* screen;

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

struct Win {
  std::uint32_t color;
  std::uint16_t w, h;
  xcb_gcontext_t gc;
  std::uint16_t margin = 0;
  std::uint32_t margin_color = 0;
  // Animation: a pattern twice the window's height, shown through a window moving down it.
  unsigned fps = 0;
  bool plain = false;
  std::uint64_t frame = 0;
  xcb_pixmap_t pattern = 0;
  std::chrono::steady_clock::time_point next_frame{};
};
std::map<xcb_window_t, Win> wins;

// Rows scrolled and columns the block moves per frame: every frame differs everywhere.
constexpr std::uint32_t kScrollRows = 4;
constexpr std::uint32_t kBlockStep = 24;

void paint_frame(xcb_window_t id, Win& w) {
  if (w.plain) {
    xcb_change_gc(c, w.gc, XCB_GC_FOREGROUND, &w.color);
    xcb_rectangle_t all{0, 0, w.w, w.h};
    xcb_poly_fill_rectangle(c, id, w.gc, 1, &all);
  } else {
    const auto offset = static_cast<std::int16_t>((w.frame * kScrollRows) % w.h);
    xcb_copy_area(c, w.pattern, id, w.gc, 0, offset, 0, 0, w.w, w.h);
  }
  const std::uint32_t white = 0xF0F0F0;
  xcb_change_gc(c, w.gc, XCB_GC_FOREGROUND, &white);
  const std::uint16_t bw = std::min<std::uint16_t>(w.w, 240), bh = std::min<std::uint16_t>(w.h, 160);
  xcb_rectangle_t block{static_cast<std::int16_t>((w.frame * kBlockStep) % (w.w - bw + 1)),
                        static_cast<std::int16_t>((w.h - bh) / 2), bw, bh};
  xcb_poly_fill_rectangle(c, id, w.gc, 1, &block);
}

// Smooth colour gradients with a band of fine detail every few rows (like lines of text), so the
// encoder meets both flat and busy areas. Sent in strips that stay under the request size limit.
xcb_pixmap_t make_pattern(xcb_window_t id, const Win& w) {
  const std::uint32_t ph = 2u * w.h;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, id, w.w, static_cast<std::uint16_t>(ph));
  constexpr std::uint32_t kStrip = 32;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w.w) * kStrip);
  for (std::uint32_t top = 0; top < ph; top += kStrip) {
    const std::uint32_t rows = std::min(kStrip, ph - top);
    for (std::uint32_t r = 0; r < rows; ++r) {
      // The lower half repeats the upper, so the scroll wraps without a seam.
      const std::uint32_t y = (top + r) % w.h;
      for (std::uint32_t x = 0; x < w.w; ++x) {
        std::uint32_t v;
        if ((y / 12) % 3 == 1 && (x / 400) % 2 == 0) {
          const std::uint32_t hash = (x * 2654435761u) ^ (y * 40503u);
          v = (hash >> 13) & 1 ? 0x202020 : 0xE8E8E8;
        } else {
          v = ((x * 255 / w.w) << 16) | ((y * 255 / w.h) << 8) | (((x + y) / 4) & 0xFF);
        }
        px[r * w.w + x] = v;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, w.gc, w.w, static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(top), 0, screen->root_depth,
                  static_cast<std::uint32_t>(rows * w.w * 4),
                  reinterpret_cast<const std::uint8_t*>(px.data()));
  }
  return pixmap;
}

void paint(xcb_window_t id) {
  auto& w = wins[id];
  if (w.fps > 0) {
    paint_frame(id, w);
    return;
  }
  if (w.margin > 0) {
    xcb_change_gc(c, w.gc, XCB_GC_FOREGROUND, &w.margin_color);
    xcb_rectangle_t all{0, 0, w.w, w.h};
    xcb_poly_fill_rectangle(c, id, w.gc, 1, &all);
  }
  xcb_change_gc(c, w.gc, XCB_GC_FOREGROUND, &w.color);
  const std::int16_t m = static_cast<std::int16_t>(w.margin);
  xcb_rectangle_t r{m, m, static_cast<std::uint16_t>(w.w - 2 * m), static_cast<std::uint16_t>(w.h - 2 * m)};
  xcb_poly_fill_rectangle(c, id, w.gc, 1, &r);
}

// An ARGB cursor through RENDER: the left half opaque magenta, the right half white at half
// alpha (premultiplied, as RENDER pictures are).
xcb_cursor_t argb_cursor() {
  auto* formats = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  xcb_render_pictformat_t argb32 = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const auto& f = *it.data;
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && f.direct.alpha_shift == 24 &&
        f.direct.alpha_mask == 0xFF && f.direct.red_shift == 16 && f.direct.green_shift == 8 &&
        f.direct.blue_shift == 0) {
      argb32 = f.id;
      break;
    }
  }
  std::free(formats);
  if (!argb32) return 0;
  std::vector<std::uint32_t> px(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) px[y * 16 + x] = x < 8 ? 0xFFFF00FFu : 0x80808080u;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, 32, pixmap, screen->root, 16, 16);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, 16, 16, 0, 0, 0, 32, px.size() * 4,
                reinterpret_cast<const std::uint8_t*>(px.data()));
  xcb_render_picture_t picture = xcb_generate_id(c);
  xcb_render_create_picture(c, picture, pixmap, argb32, 0, nullptr);
  xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_render_create_cursor(c, cursor, picture, 2, 3);
  xcb_render_free_picture(c, picture);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, pixmap);
  return cursor;
}

void set_prop(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, int format, const void* data,
              std::uint32_t n) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, n, data);
}

void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// The windows the window manager manages now, if one runs.
std::vector<xcb_window_t> managed_windows() {
  static const xcb_atom_t list = atom("_NET_CLIENT_LIST");  // asked once: this is polled
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, list, XCB_ATOM_WINDOW, 0, 1 << 16),
                                   nullptr);
  std::vector<xcb_window_t> out;
  if (r && r->format == 32) {
    auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    out.assign(ids, ids + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

bool window_manager_runs() {
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool runs = r && xcb_get_property_value_length(r) == 4;
  std::free(r);
  return runs;
}

// Keeps this program in step with the window manager: a window is handed back only once it is
// managed, and the program ends only once its windows are no longer managed. Window ids are
// reused by the next program that connects, and a window manager still busy with a request
// for an id that already belongs to another window keeps a stale entry for it and never
// manages the new one. The bound only stops a window manager that does not answer.
void wait_for_window_manager(const std::function<bool(const std::vector<xcb_window_t>&)>& done) {
  static const bool runs = window_manager_runs();
  if (!runs) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(managed_windows()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

xcb_window_t create(std::uint16_t w, std::uint16_t h, std::uint32_t color, const std::string& cls,
                    const std::string& icon, bool decorated, const std::string& title) {
  xcb_window_t id = xcb_generate_id(c);
  std::uint32_t values[] = {color, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 100, 100, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  set_prop(id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.data(), title.size());
  std::string wm_class = cls + '\0' + cls + '\0';
  set_prop(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.data(), wm_class.size());
  // The class "NoPid" leaves the process to be found through the server; "SandboxPid" names
  // the process as a program in a pid namespace of its own would (its own view of its id).
  std::uint32_t pid = cls == "SandboxPid" ? 2 : static_cast<std::uint32_t>(getpid());
  if (cls != "NoPid") set_prop(id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
  // A fixed size, so the window manager keeps it.
  std::uint32_t hints[18] = {};
  hints[0] = (1 << 4) | (1 << 5);  // PMinSize | PMaxSize
  hints[5] = hints[7] = w;
  hints[6] = hints[8] = h;
  set_prop(id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints, 18);
  if (!decorated) {
    std::uint32_t motif[5] = {2, 0, 0, 0, 0};  // decorations flag set, no decorations
    set_prop(id, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, motif, 5);
  }
  if (icon != "none") {
    bool legacy = icon.rfind("legacy:", 0) == 0;
    std::uint32_t rgb = std::stoul(legacy ? icon.substr(7) : icon, nullptr, 16);
    std::uint32_t argb = (legacy ? 0u : 0xFF000000u) | rgb;
    // A 16 x 16 decoy in grey first, then the 32 x 32 icon the listing should pick.
    std::vector<std::uint32_t> data{16, 16};
    data.insert(data.end(), 256, 0xFF808080u);
    data.push_back(32);
    data.push_back(32);
    data.insert(data.end(), 1024, argb);
    set_prop(id, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32, data.data(), data.size());
  }
  Win win{color, w, h, xcb_generate_id(c)};
  xcb_create_gc(c, win.gc, id, 0, nullptr);
  wins[id] = win;
  xcb_map_window(c, id);
  sync();
  wait_for_window_manager([id](const std::vector<xcb_window_t>& managed) {
    return std::find(managed.begin(), managed.end(), id) != managed.end();
  });
  return id;
}

void client_message(xcb_window_t w, xcb_atom_t type, std::uint32_t d0) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = type;
  ev.data.data32[0] = d0;
  xcb_send_event(c, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

void pump() {
  while (auto* ev = xcb_poll_for_event(c)) {
    if ((ev->response_type & 0x7F) == XCB_EXPOSE) {
      auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
      if (wins.count(e->window)) paint(e->window);
    }
    std::free(ev);
  }
  xcb_flush(c);
}

std::string handle(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "new") {
    unsigned w, h, decor;
    std::string color, cls, icon;
    in >> w >> h >> color >> cls >> icon >> decor;
    std::string title;
    if (in.get() == ' ') std::getline(in, title);
    return std::to_string(create(w, h, std::stoul(color, nullptr, 16), cls, icon, decor != 0, title));
  }
  if (cmd == "sync") {
    sync();
    return "ok";
  }
  xcb_window_t id;
  in >> id;
  if (!wins.count(id)) return "unknown";
  if (cmd == "paint") {
    std::string color;
    in >> color;
    wins[id].color = std::stoul(color, nullptr, 16);
    paint(id);
  } else if (cmd == "move") {
    std::int32_t x, y;
    in >> x >> y;
    std::uint32_t pos[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
  } else if (cmd == "margin") {
    unsigned n;
    std::string color;
    in >> n >> color;
    wins[id].margin = static_cast<std::uint16_t>(n);
    wins[id].margin_color = std::stoul(color, nullptr, 16);
    std::uint32_t extents[4] = {n, n, n, n};
    set_prop(id, atom("_GTK_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 32, extents, 4);
    paint(id);
  } else if (cmd == "cursor") {
    xcb_cursor_t cursor = argb_cursor();
    if (!cursor) return "no-argb-cursor";
    xcb_change_window_attributes(c, id, XCB_CW_CURSOR, &cursor);
  } else if (cmd == "pointer") {
    std::int16_t x, y;
    in >> x >> y;
    xcb_warp_pointer(c, XCB_WINDOW_NONE, id, 0, 0, 0, 0, x, y);
  } else if (cmd == "iconify") {
    client_message(id, atom("WM_CHANGE_STATE"), 3);
  } else if (cmd == "hide") {
    // An ICCCM withdrawal: unmap, then tell the window manager.
    xcb_unmap_window(c, id);
    xcb_unmap_notify_event_t ev{};
    ev.response_type = XCB_UNMAP_NOTIFY;
    ev.event = screen->root;
    ev.window = id;
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else if (cmd == "animate") {
    unsigned fps = 0;
    std::string kind;
    in >> fps >> kind;
    auto& w = wins[id];
    w.plain = kind == "plain";
    if (fps > 0 && !w.plain && !w.pattern) w.pattern = make_pattern(id, w);
    w.fps = fps;
    w.next_frame = std::chrono::steady_clock::now();
    if (fps == 0) paint(id);
  } else if (cmd == "destroy") {
    if (wins[id].pattern) xcb_free_pixmap(c, wins[id].pattern);
    xcb_destroy_window(c, id);
    wins.erase(id);
  } else {
    return "unknown";
  }
  sync();
  return "ok";
}

void destroy_all() {
  for (const auto& [id, w] : wins) xcb_destroy_window(c, id);
  sync();
  wait_for_window_manager([](const std::vector<xcb_window_t>& managed) {
    return std::none_of(managed.begin(), managed.end(), [](xcb_window_t m) { return wins.count(m) > 0; });
  });
}

}  // namespace

int main() {
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "test_window: no display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    // Animated windows get their frames on a fixed schedule; a late frame is drawn at once and
    // the schedule moves on, so a busy moment skips frames instead of bunching them.
    const auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    for (auto& [id, w] : wins) {
      if (w.fps == 0) continue;
      const auto period = std::chrono::microseconds(1000000 / w.fps);
      if (w.next_frame <= now) {
        ++w.frame;
        paint_frame(id, w);
        w.next_frame += period;
        if (w.next_frame <= now) w.next_frame = now + period;
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(w.next_frame - now).count();
      timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
    }
    pump();
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents) pump();
    if (fds[0].revents) {
      char buf[4096];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::cout << handle(line) << std::endl;
      }
    }
    if (xcb_connection_has_error(c)) break;
  }
  if (!xcb_connection_has_error(c)) destroy_all();
  xcb_disconnect(c);
  return 0;
}
