/*
 * Exercises the coroutine runtime from an ordinary test thread: results and failures of tasks,
 * blocking work, detached tasks, the async mutex, the channel and the race against a deadline.
 * Most tests block on a future until their task is done, which also keeps locals captured by
 * reference alive for it; the detached task has no future and is watched through an atomic flag.
 */
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace palvorn::rt;
using namespace std::chrono_literals;

TEST(Runtime, WaitOnFutureReturnsTheResultAndRethrowsFailures) {
  EXPECT_EQ(wait_on_future([]() -> Task<int> { co_return 41 + 1; }()), 42);
  EXPECT_THROW(wait_on_future([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 // Never reached, but it makes the lambda a coroutine. Without it the throw would
                 // happen in the plain call, before wait_on_future had a task whose failure it
                 // could rethrow.
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(Runtime, TasksRunOffTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  auto worker = wait_on_future([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(worker, caller);
}

TEST(Runtime, RunBlockingUsesTheBlockingPoolAndCarriesFailures) {
  auto ids = wait_on_future([]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    // Recorded before the suspension, so resuming on a different thread could not change what is
    // compared.
    auto task_thread = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{task_thread, pool_thread};
  }());
  EXPECT_NE(ids.first, ids.second);

  auto failed = wait_on_future([]() -> Task<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("enumeration failed"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  }());
  EXPECT_EQ(failed, "enumeration failed");
}

TEST(Runtime, DetachedTaskRunsWithoutAnyoneWaiting) {
  std::atomic<bool> ran{false};
  // The flag is a parameter because parameters are copied into the coroutine frame. A capture
  // would live in the temporary lambda, which is gone after this statement while the task still
  // sleeps.
  spawn_async_task([](std::atomic<bool>* flag) -> Task<void> {
    co_await sleep_for(5ms);
    flag->store(true);
  }(&ran));
  const auto end = std::chrono::steady_clock::now() + 20s;  // bounds a task that never runs
  while (!ran.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran.load());
}

TEST(AsyncMutex, TryLockOnAHeldLockAnswersAtOnceAndFreesOnRelease) {
  AsyncMutex mu;
  auto first = mu.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mu.try_lock().has_value());
  first->release();
  EXPECT_TRUE(mu.try_lock().has_value());  // and the temporary guard frees it again
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(AsyncMutex, SerialisesTasksThatHoldItAcrossSuspension) {
  AsyncMutex mu;
  std::atomic<int> inside{0}, worst{0};
  auto body = [&]() -> Task<void> {
    auto guard = co_await mu.lock();
    int now = ++inside;
    int prev = worst.load();
    // Raises the recorded maximum. A failed exchange reloads prev, so the loop ends once another
    // task has stored a value at least as large. With the lock working, now is 1 in each task and
    // only the first changes worst, from 0 to 1.
    while (now > prev && !worst.compare_exchange_weak(prev, now)) {
    }
    // Suspends with the guard held, giving the other tasks a chance to enter; without this they
    // might pass one by one even with no lock.
    co_await sleep_for(2ms);
    --inside;
  };
  std::vector<std::future<void>> all;
  for (int i = 0; i < 8; ++i) all.push_back(spawn_with_future(body()));
  // The tasks use mu, the counters and the lambda by reference, so all must finish before the test
  // returns.
  for (auto& f : all) f.get();
  EXPECT_EQ(worst.load(), 1);
}

TEST(Channel, DeliversInOrderAndEndsWhenClosed) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.try_send(1));
  // Nobody is receiving yet; both values wait in the channel, which has room for four.
  ASSERT_TRUE(ch.try_send(2));
  auto got = wait_on_future([&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    v.push_back(*co_await ch.receive());
    v.push_back(*co_await ch.receive());
    ch.close();
    auto after = co_await ch.receive();
    // An empty result marks the closed channel, and -1 stands for it because it differs from both
    // values sent.
    v.push_back(after ? *after : -1);
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
}

TEST(Runtime, FinishByReportsWhichCameFirstAndUnwindsTheLoser) {
  // A task that finishes at once wins against a deadline far away.
  auto quick = []() -> Task<void> { co_return; }();
  EXPECT_TRUE(wait_on_future(finish_by(quick, std::chrono::steady_clock::now() + 10s)));
  auto seven = []() -> Task<int> { co_return 7; }();
  // A task with a value answers with an optional, where a void task answers with a bool.
  EXPECT_EQ(wait_on_future(finish_by(seven, std::chrono::steady_clock::now() + 10s)), std::optional<int>(7));

  // A task waiting on a channel nobody sends to loses against a short deadline, and it has
  // unwound (its clean-up ran) by the time the race answers.
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto stuck = [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> f;
      ~Mark() { f->store(true); }
    } mark{flag};
    // The channel lives in the task's own frame, so no sender can reach it and only the deadline
    // ends the wait.
    Channel<int> never(1);
    (void)co_await never.receive();
  };
  const auto began = std::chrono::steady_clock::now();
  auto waiting = stuck(unwound);
  EXPECT_FALSE(wait_on_future(finish_by(waiting, began + 50ms)));
  // Deadline and measurement share one starting point, so an answer before 50 ms would mean the
  // wait ended for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
  EXPECT_TRUE(unwound->load());
}
