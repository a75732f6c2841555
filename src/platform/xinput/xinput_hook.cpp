#include "platform/xinput/xinput_hook.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "ptt/linux_key_codes.hpp"

namespace palvorn {
namespace {

// X keycodes are the Linux key codes shifted by 8 (X reserves 0-7).
constexpr std::uint32_t kXKeycodeOffset = 8;
// X numbers the side buttons 8 (back) and 9 (forward).
constexpr std::uint32_t kFirstSideButton = 8;

class XInputSession final : public InputHookSession {
 public:
  XInputSession(xcb_connection_t* connection, std::uint8_t xi_opcode, int wake_fd)
      : connection_(connection), xi_opcode_(xi_opcode), wake_fd_(wake_fd) {}
  ~XInputSession() override {
    xcb_disconnect(connection_);
    close(wake_fd_);
  }

  void pump(InputSink& sink) override {
    for (;;) {
      // Events can already sit in xcb's buffer (read along with earlier replies), so drain
      // before waiting on the socket.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        deliver(event, sink);
        std::free(event);
      }
      if (xcb_connection_has_error(connection_)) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;  // quit() was called
    }
  }

  void quit() override {
    const std::uint64_t one = 1;
    // The counter stays non-zero, so the wake-up also holds for a pump that starts later.
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

 private:
  void deliver(xcb_generic_event_t* event, InputSink& sink) {
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return;
    auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (ge->extension != xi_opcode_) return;
    // Key and button raw events share one layout; `detail` is the keycode or the button.
    auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
    switch (ge->event_type) {
      case XCB_INPUT_RAW_KEY_PRESS:
      case XCB_INPUT_RAW_KEY_RELEASE: {
        if (raw->detail < kXKeycodeOffset) return;
        auto scan = scan_code_for_linux_key(raw->detail - kXKeycodeOffset);
        if (!scan) return;
        sink.on_key(KeyInput{scan->code, scan->extended, ge->event_type == XCB_INPUT_RAW_KEY_PRESS});
        return;
      }
      case XCB_INPUT_RAW_BUTTON_PRESS:
      case XCB_INPUT_RAW_BUTTON_RELEASE:
        if (raw->detail != kFirstSideButton && raw->detail != kFirstSideButton + 1) return;
        sink.on_button(ButtonInput{std::uint16_t(raw->detail - kFirstSideButton + 1),
                                   ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS});
        return;
      default:
        return;
    }
  }

  xcb_connection_t* connection_;
  std::uint8_t xi_opcode_;
  int wake_fd_;
};

struct Reply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using ReplyPtr = std::unique_ptr<T, Reply>;

}  // namespace

Result<std::shared_ptr<InputHookSession>> XInputHook::install() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Error{"no X display"};
  }
  auto fail = [c](const char* why) -> Result<std::shared_ptr<InputHookSession>> {
    xcb_disconnect(c);
    return Error{why};
  };

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return fail("no XInput extension");
  // Announcing 2.2 makes the server send raw events even while another client holds a grab
  // (2.0 clients miss them then); the reply is the version both sides speak.
  ReplyPtr<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!version || version->major_version < 2) return fail("no XInput 2");

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return fail("no X screen");

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  ReplyPtr<xcb_generic_error_t> refused(
      xcb_request_check(c, xcb_input_xi_select_events_checked(c, screens.data->root, 1, &selection.head)));
  if (refused) return fail("XInput selection refused");

  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail("no wake-up descriptor");
  return std::shared_ptr<InputHookSession>(std::make_shared<XInputSession>(c, ext->major_opcode, wake_fd));
}

}  // namespace palvorn
