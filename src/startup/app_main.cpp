/*
 * Covers the parts of a run around the event loop: filling the state registry, running a body on a
 * large-stack thread, stopping the share at exit and showing the window on a second start. The
 * thread and the share stop both block their caller until done.
 */
#include "startup/app_main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "downloads/downloads.hpp"
#include "runtime/runtime.hpp"
#include "share/share.hpp"
#include "updates/status.hpp"

namespace palvorn {

void register_state_objects(App& app) {
  app.states().register_state(std::make_shared<Updates>());
  app.states().register_state(std::make_shared<Share>());
  app.states().register_state(std::make_shared<Downloads>());
}

namespace {

// An exception that escapes the body ends the process, since nothing here catches it.
void* config_thread_main(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

void run_on_config_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStack);
  if (rc == 0) {
    // The thread gets a pointer to the caller's `body`, not a copy; it stays valid because the
    // join below comes before the return.
    rc = pthread_create(&thread, &attr, &config_thread_main, const_cast<std::function<void()>*>(&body));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  pthread_join(thread, nullptr);
}

void on_run_event(const AppHandle& app, RunEvent event) {
  // An exit request is never refused; only the exit itself stops the share.
  if (event != RunEvent::Exit) return;
  stop_share_on_exit(app);
}

void stop_share_on_exit(const AppHandle& app) {
  AppHandle handle = app;
  // A failed stop must not keep the exit from going on.
  try {
    rt::wait_on_future(stop_share(handle, "quit"));
  } catch (const std::exception&) {
    // The stop reports nothing to its caller; the process ends either way.
  }
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace palvorn
