// Watches a window's repaints through the X DAMAGE extension and prints, one line each, the
// wall-clock time of every repaint (each rectangle drawn) in milliseconds since the epoch, until stdin closes or the
// time limit passes.
//   repaint_times <window id> <limit in ms>
#include <poll.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: repaint_times <window id> <limit in ms>\n");
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const long long deadline = now_ms() + std::atoll(argv[2]);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  if (!ext || !ext->present) return 1;
  std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_void_cookie_t created =
      xcb_damage_create_checked(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  if (xcb_generic_error_t* error = xcb_request_check(c, created)) {
    std::free(error);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    if (poll(fds, 2, static_cast<int>(left)) < 0) break;
    if (fds[1].revents) break;  // the caller is done
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == ext->first_event + XCB_DAMAGE_NOTIFY) {
        std::printf("%lld\n", now_ms());
      }
      std::free(event);
    }
    std::fflush(stdout);
    if (xcb_connection_has_error(c)) return 1;
  }
  xcb_disconnect(c);
  return 0;
}
