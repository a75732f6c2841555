// After the client gives up real-time scheduling, no thread it starts can take it, even when
// the tests run as root (where the limit alone would not hold).
#include "platform/linux/realtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace palvorn {
namespace {

int try_realtime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

TEST(Realtime, NoThreadStartedAfterwardsCanTakeIt) {
  auto given_up = forgo_realtime_scheduling();
  ASSERT_TRUE(given_up.ok()) << given_up.error();
  EXPECT_EQ(try_realtime(), EPERM);
  int in_thread = 0;
  std::thread([&] { in_thread = try_realtime(); }).join();
  EXPECT_EQ(in_thread, EPERM);
  // A second call finds nothing left to drop and still succeeds.
  EXPECT_TRUE(forgo_realtime_scheduling().ok());
}

}  // namespace
}  // namespace palvorn
