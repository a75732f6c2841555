// A small X11 program for the capture tests: it makes top-level windows with known titles,
// classes, icons and solid colours, and changes them on command. One command per stdin line,
// one answer line on stdout:
//   new W H RRGGBB CLASS ICON DECOR TITLE...  -> window id   (ICON: RRGGBB | legacy:RRGGBB | none;
//                                                              DECOR: 1 framed, 0 undecorated;
//                                                              TITLE: the rest of the line, as is)
//   paint ID RRGGBB | move ID X Y | iconify ID | hide ID | destroy ID | sync  -> ok
// It repaints its windows on Expose and exits at the end of its input.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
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
};
std::map<xcb_window_t, Win> wins;

void paint(xcb_window_t id) {
  auto& w = wins[id];
  xcb_change_gc(c, w.gc, XCB_GC_FOREGROUND, &w.color);
  xcb_rectangle_t r{0, 0, w.w, w.h};
  xcb_poly_fill_rectangle(c, id, w.gc, 1, &r);
}

void set_prop(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, int format, const void* data,
              std::uint32_t n) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, n, data);
}

void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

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
  } else if (cmd == "destroy") {
    xcb_destroy_window(c, id);
    wins.erase(id);
  } else {
    return "unknown";
  }
  sync();
  return "ok";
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
    pump();
    if (::poll(fds, 2, -1) < 0) continue;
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
  xcb_disconnect(c);
  return 0;
}
