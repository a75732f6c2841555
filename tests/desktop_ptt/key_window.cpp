// A plain X client for the push-to-talk tests: one window that takes the input focus and prints
// every key and button it receives, so a test can show that nothing was taken from it.
//   prints "ready <window id>" once it has the focus, then "key press|release <keycode>" and
//   "button press|release <button>" per event. Ends when stdin closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE |
                                      XCB_EVENT_MASK_FOCUS_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  xcb_map_window(c, window);
  xcb_flush(c);

  bool ready = false;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      switch (event->response_type & 0x7F) {
        // The window manager may map the frame after the window: until then the window is not
        // viewable and cannot take the focus, so ask again once it is drawn.
        case XCB_MAP_NOTIFY:
        case XCB_EXPOSE:
          if (!ready) {
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
            xcb_flush(c);
          }
          break;
        case XCB_FOCUS_IN:
          if (!ready) std::printf("ready %u\n", window);
          ready = true;
          break;
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
          auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
          std::printf("key %s %u\n", (event->response_type & 0x7F) == XCB_KEY_PRESS ? "press" : "release",
                      unsigned(key->detail));
          break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
          std::printf("button %s %u\n",
                      (event->response_type & 0x7F) == XCB_BUTTON_PRESS ? "press" : "release",
                      unsigned(button->detail));
          break;
        }
      }
      std::fflush(stdout);
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    // A window manager that is still starting can drop the map request or take the focus back;
    // ask again until the focus is ours (mapping a mapped window changes nothing).
    const int polled = poll(fds, 2, ready ? -1 : 100);
    if (polled < 0) return 1;
    if (polled == 0) {
      xcb_map_window(c, window);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
      xcb_flush(c);
      continue;
    }
    if (fds[1].revents != 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  xcb_disconnect(c);
  return 0;
}
