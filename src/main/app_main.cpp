#include "main/app_main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "chrome/downloads.hpp"
#include "runtime/runtime.hpp"
#include "share/share.hpp"
#include "updates/status.hpp"

namespace palvorn {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, unbuffered: nothing after this point runs.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(EXIT_FAILURE);
}

void register_state_objects(App& app) {
  app.states().register_state(std::make_shared<Updates>());
  app.states().register_state(std::make_shared<Share>());
  app.states().register_state(std::make_shared<Downloads>());
}

namespace {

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
  try {
    rt::wait_on_future(stop_share(handle, "quit"));
  } catch (const std::exception&) {
    // The stop reports nothing to its caller; the process ends either way.
  }
}

void stop_share_in_background(const AppHandle& app, std::string_view reason) {
  // The task keeps its own copy: a caller may lend a string that is gone once this returns.
  rt::spawn_async_task([](AppHandle handle, std::string r) -> rt::Task<void> {
    co_await stop_share(handle, r);
  }(app, std::string(reason)));
}

void show_main_window(const AppHandle& app) {
  if (!app) return;
  app->run_on_main([app] {
    auto window = app->find_window("main");
    if (!window) return;
    // Each step is tried even when the one before failed.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace palvorn
