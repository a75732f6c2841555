#include "platform/x11_session/x11_session.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace palvorn::x11 {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension it needs is missing";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name cannot be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      return "the connection was refused or lost";
  }
}

// The next event on `c`, or null once `deadline` passes or the connection fails.
xcb_generic_event_t* wait_for_event(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (xcb_generic_event_t* ev = xcb_poll_for_event(c)) return ev;
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The server's current time: the stamp of a PropertyNotify our own change causes. A window
// manager compares request times with the user's last input, so a made-up or zero time can be
// refused as stale.
std::optional<xcb_timestamp_t> server_time(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t probe = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, probe, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t stamp = intern(c, "_PALVORN_TIME");
  xcb_change_property(c, XCB_PROP_MODE_APPEND, probe, stamp, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  std::optional<xcb_timestamp_t> time;
  // A local server answers within a round trip; the bound only keeps a stuck server from
  // holding the event loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (xcb_generic_event_t* ev = wait_for_event(c, deadline)) {
    const bool ours = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                      reinterpret_cast<xcb_property_notify_event_t*>(ev)->window == probe;
    if (ours) time = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
    std::free(ev);
    if (ours) break;
  }
  xcb_destroy_window(c, probe);
  return time;
}

}  // namespace

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  const auto tenths = (d.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Whether the greeting xcb accepted is an X11 server's: xcb itself takes any first byte but
// "failed" and "authenticate" for success, and parses the rest blindly.
bool plausible_setup(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Only the first 8 bytes (status, version, length) are sure to be there.
  if (!setup || setup->status != 1 || setup->protocol_major_version != 11) return false;
  const std::size_t given = 8 + std::size_t{setup->length} * 4;
  if (given < sizeof(xcb_setup_t) || setup->roots_len == 0) return false;
  // The lists the greeting announces must fit in the length it gave (walked here with bounds:
  // xcb's own walkers trust the counts).
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(setup);
  std::size_t at = sizeof(xcb_setup_t) + ((std::size_t{setup->vendor_len} + 3) & ~std::size_t{3}) +
                   std::size_t{setup->pixmap_formats_len} * sizeof(xcb_format_t);
  for (unsigned screen = 0; screen < setup->roots_len; ++screen) {
    if (at + sizeof(xcb_screen_t) > given) return false;
    const unsigned depths = reinterpret_cast<const xcb_screen_t*>(bytes + at)->allowed_depths_len;
    at += sizeof(xcb_screen_t);
    for (unsigned depth = 0; depth < depths; ++depth) {
      if (at + sizeof(xcb_depth_t) > given) return false;
      const std::size_t visuals = reinterpret_cast<const xcb_depth_t*>(bytes + at)->visuals_len;
      at += sizeof(xcb_depth_t) + visuals * sizeof(xcb_visualtype_t);
    }
  }
  return at <= given;
}

// Connects and makes one round trip: what is wrong with the display, or nothing. Any step may
// wait forever on a server that stops answering (xcb has no deadlines, and even sending a
// request can wait for a reply), so this runs on a thread of its own.
std::optional<std::string> check_display(const std::string* name) {
  ConnectionPtr c(xcb_connect(name ? name->c_str() : nullptr, nullptr));
  if (const int code = xcb_connection_has_error(c.get()); code != 0) return connection_error_text(code);
  if (!plausible_setup(c.get())) return "the answer is not an X server's";
  // A server that greeted but answers no request is no use either.
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), &error);
  const bool answered = reply != nullptr;
  std::free(reply);
  std::free(error);
  if (answered) return std::nullopt;
  if (const int code = xcb_connection_has_error(c.get()); code != 0) return connection_error_text(code);
  return "the answer is not an X server's";
}

// The check's outcome, shared with its thread, which may outlive the wait for it.
struct PendingCheck {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> problem;
};

}  // namespace

std::optional<std::string> display_unreachable(const char* display, std::chrono::milliseconds deadline) {
  const char* name = display ? display : std::getenv("DISPLAY");
  const std::string shown = name && *name ? name : "(none)";
  auto pending = std::make_shared<PendingCheck>();
  std::optional<std::string> target;
  if (display) target = display;
  try {
    std::thread([pending, target] {
      auto problem = check_display(target ? &*target : nullptr);
      std::lock_guard lock(pending->mu);
      pending->problem = std::move(problem);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return "cannot open the display " + shown + ": " + e.what();
  }
  std::unique_lock lock(pending->mu);
  // On a server that never answers the thread stays blocked; it ends with the process.
  if (!pending->cv.wait_for(lock, deadline, [&] { return pending->done; })) {
    return "cannot open the display " + shown + ": no answer in " + seconds_text(deadline) + " s";
  }
  if (!pending->problem) return std::nullopt;
  return "cannot open the display " + shown + ": " + *pending->problem;
}

Activation request_user_activation(std::uint32_t window) {
  int screen_number = 0;
  ConnectionPtr c(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(c.get())) return Activation::failed;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return Activation::failed;
  const xcb_window_t root = it.data->root;

  // The window manager acts only on windows it manages: a window just shown is mapped later.
  auto* attributes =
      xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), window), nullptr);
  if (!attributes) return Activation::failed;
  const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  if (!viewable) return Activation::not_viewable;

  const xcb_atom_t active = intern(c.get(), "_NET_ACTIVE_WINDOW");
  const auto time = server_time(c.get(), root);
  if (active == XCB_ATOM_NONE || !time) return Activation::failed;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = active;
  message.data.data32[0] = 2;  // source indication: a pager, i.e. the user's own request
  message.data.data32[1] = *time;
  message.data.data32[2] = XCB_WINDOW_NONE;
  xcb_send_event(c.get(), 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  // Round trip, so the request has reached the server before the connection closes.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  return xcb_connection_has_error(c.get()) ? Activation::failed : Activation::sent;
}

}  // namespace palvorn::x11
