// Start-up and exit pieces: state objects, the configuration thread, the exit-time share
// stop and bringing the main window back.
#include "startup/app_main.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

#include "downloads/downloads.hpp"
#include "support/fakes.hpp"
#include "bridge/bridge.hpp"
#include "share/session.hpp"
#include "share/share.hpp"
#include "updates/status.hpp"

namespace palvorn {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

TEST(StartUp, StateObjectsStartEmpty) {
  FakeApp app;
  register_state_objects(app);
  auto updates = app.states().lookup<Updates>();
  auto share = app.states().lookup<Share>();
  auto downloads = app.states().lookup<Downloads>();
  ASSERT_TRUE(updates && share && downloads);
  EXPECT_FALSE(updates->has_pending());
  EXPECT_FALSE(updates->checking.load());
  EXPECT_FALSE(share->session);
  EXPECT_EQ(share->generation.load(), 0u);
  EXPECT_FALSE(downloads->last().has_value());
}

TEST(StartUp, ConfigurationThreadHasAnEightMegabyteStack) {
  std::size_t stack = 0;
  std::thread::id body_thread;
  run_on_config_thread([&] {
    body_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  // The call returned only after the body ran, on a thread of its own.
  EXPECT_NE(body_thread, std::thread::id());
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_GE(stack, kConfigThreadStack);
}

TEST(Exit, StopWithoutShareChangesNothing) {
  auto app = std::make_shared<FakeApp>();
  register_state_objects(*app);
  auto window = std::make_shared<FakeWindow>();
  window->url = "https://palvorn.app/channels/@me";
  app->windows["main"] = window;
  app->states().register_state<PageEvents>(std::make_shared<DesktopEventEmitter>(app));
  auto share = app->states().lookup<Share>();

  // Every event but the exit is ignored; the exit waits for the stop and returns.
  for (RunEvent event : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::WindowEvent, RunEvent::Exit}) {
    on_run_event(app, event);
  }
  stop_share_in_background(app, "tray");
  // The background stop holds the lock only briefly; waiting for the lock proves it finished.
  rt::wait_on_future([](std::shared_ptr<Share> s) -> rt::Task<void> { co_await s->lock.lock(); }(share));
  app->pump();

  EXPECT_EQ(share->generation.load(), 0u);
  EXPECT_FALSE(share->session);
  EXPECT_TRUE(window->scripts.empty());  // no "share" event without a share
  // The background stop may still hold the lock for a moment (it can run after our wait above);
  // it must not keep it.
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = share->lock.try_lock().has_value();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(freed);
}

// The page-load hook hands its reason over as a string of its own, which is gone when the hook
// returns; the detached stop still ends the share with that reason.
TEST(Exit, BackgroundStopKeepsAReasonItWasLent) {
  auto app = std::make_shared<FakeApp>();
  register_state_objects(*app);
  auto window = std::make_shared<FakeWindow>();
  window->url = "https://palvorn.app/channels/@me";
  app->windows["main"] = window;
  app->states().register_state<PageEvents>(std::make_shared<DesktopEventEmitter>(app));
  auto share = app->states().lookup<Share>();
  // A live share with nothing in it: its stop leaves no room and joins no capture.
  share->session = make_share_session_slot(std::make_unique<ShareSession>());
  // Held so that the stop waits on it until the hook's string is long gone.
  auto held = share->lock.try_lock();
  ASSERT_TRUE(held.has_value());

  const std::string reason = "a reason longer than any small-string buffer";
  stop_share_in_background(app, reason);
  std::string scribble(reason.size(), 'x');  // likely lands where the hook's copy was
  held->release();

  for (int i = 0; i < 400 && window->scripts.empty(); ++i) {
    app->pump();
    if (window->scripts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_NE(window->scripts[0].find("\"reason\":\"" + reason + "\""), std::string::npos)
      << window->scripts[0];
  EXPECT_FALSE(share->session);
}

TEST(ShowMainWindow, EachStepIsTriedInOrder) {
  for (bool failing : {false, true}) {
    auto app = std::make_shared<FakeApp>();
    auto window = std::make_shared<FakeWindow>();
    window->fail_all = failing;
    app->windows["main"] = window;
    on_second_instance(app, {"--autostart"}, "/tmp");
    EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  }
}

TEST(ShowMainWindow, FromAnotherThreadIsPostedAndWithoutWindowDoesNothing) {
  auto app = std::make_shared<FakeApp>();
  std::thread([app] { show_main_window(app); }).join();
  EXPECT_EQ(app->pump(), 1);  // ran on the loop; found no window

  auto window = std::make_shared<FakeWindow>();
  app->windows["main"] = window;
  std::thread([app] { show_main_window(app); }).join();
  EXPECT_TRUE(window->calls.empty());
  app->pump();
  EXPECT_EQ(window->calls.size(), 3u);
}

}  // namespace
}  // namespace palvorn
