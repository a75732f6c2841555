/*
 * Hands a window drag to the window manager by messages to the root window, then polls the pointer
 * until the left button is up. A caller checks available() first; start() gives up the pointer
 * grab, sends the move request and starts the timer, and check_button() ends the watch with a
 * cancel message. Both ends of the drag share the stored window id and the repeating timer, and
 * requests travel on the connection borrowed from Qt, which is not closed here.
 */
#include "shell/system_move_x11.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace palvorn::shell {
namespace {

// _NET_WM_MOVERESIZE directions and source indication.
constexpr std::uint32_t kMoveResizeMove = 8;
constexpr std::uint32_t kMoveResizeCancel = 11;
constexpr std::uint32_t kSourceApplication = 1;

// Often enough that a cancelled move has not visibly followed the pointer.
constexpr int kButtonWatchMs = 15;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// xcb hands out replies as malloc'd blocks, so they are released with free rather than delete.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t* toolkit_connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// A round trip to the server. The 0 means the atom is created when missing, so XCB_ATOM_NONE
// signals a failed request, not a name nobody uses.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t default_root(xcb_connection_t* c) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  return it.rem ? it.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// Asks the server for the root of the window's own screen; XCB_WINDOW_NONE when the query fails,
// as it does once the window is destroyed.
xcb_window_t root_of(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  return tree ? tree->root : xcb_window_t{XCB_WINDOW_NONE};
}

void send_move_resize(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, std::uint32_t x, std::uint32_t y,
                      std::uint32_t direction, std::uint32_t button) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom(c, "_NET_WM_MOVERESIZE");
  message.data.data32[0] = x;
  message.data.data32[1] = y;
  message.data.data32[2] = direction;
  message.data.data32[3] = button;
  message.data.data32[4] = kSourceApplication;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  // xcb only buffers requests; this pushes out the message, and in start() the ungrab queued
  // before it.
  xcb_flush(c);
}

}  // namespace

X11SystemMove::X11SystemMove(QObject* parent) : QObject(parent) {
  watch_.setInterval(kButtonWatchMs);
  connect(&watch_, &QTimer::timeout, this, &X11SystemMove::check_button);
}

bool X11SystemMove::available() {
  xcb_connection_t* c = toolkit_connection();
  if (!c) return false;
  const xcb_window_t root = default_root(c);
  const xcb_atom_t supported = atom(c, "_NET_SUPPORTED");
  const xcb_atom_t move_resize = atom(c, "_NET_WM_MOVERESIZE");
  if (root == XCB_WINDOW_NONE || supported == XCB_ATOM_NONE || move_resize == XCB_ATOM_NONE) return false;
  // The length counts 32-bit units, so at most 4096 atoms are read; one listed beyond that is not
  // found.
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes and an atom takes 4: 240 bytes give 60 atoms.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  for (int i = 0; i < count; ++i) {
    if (atoms[i] == move_resize) return true;
  }
  return false;
}

bool X11SystemMove::start(std::uint32_t window, QPoint press) {
  xcb_connection_t* c = toolkit_connection();
  if (!c) return false;
  const xcb_window_t root = root_of(c, window);
  if (root == XCB_WINDOW_NONE) return false;
  // The press gave the toolkit an implicit grab; the window manager cannot take the pointer
  // while it is held.
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  // A negative coordinate, as on a monitor left of the origin, keeps its bit pattern through the
  // cast: -5 travels as 0xFFFFFFFB.
  send_move_resize(c, root, window, static_cast<std::uint32_t>(press.x()), static_cast<std::uint32_t>(press.y()),
                   kMoveResizeMove, XCB_BUTTON_INDEX_1);
  window_ = window;
  watch_.start();
  // True says the connection still works, not that the window manager took up the move.
  return !xcb_connection_has_error(c);
}

void X11SystemMove::check_button() {
  xcb_connection_t* c = toolkit_connection();
  if (!c) {
    watch_.stop();
    return;
  }
  const xcb_window_t root = root_of(c, window_);
  // When the window is gone there is no root to query: the pointer stays null, the watch stops and
  // no cancel is sent.
  Reply<xcb_query_pointer_reply_t> pointer(
      root == XCB_WINDOW_NONE ? nullptr : xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
  // Still held: the timer fires again. A failed query counts as released, so the watch cannot run
  // on without an answer.
  if (pointer && (pointer->mask & XCB_BUTTON_MASK_1)) return;
  watch_.stop();
  // The release is already queued for whoever held the pointer, ahead of this message: a window
  // manager that saw it has ended the move and ignores the cancel; one that grabbed the pointer
  // after the release stops following it.
  if (root != XCB_WINDOW_NONE) send_move_resize(c, root, window_, 0, 0, kMoveResizeCancel, 0);
}

}  // namespace palvorn::shell
