#pragma once
// The client's async runtime: one pool of workers for tasks, a separate blocking pool
// for work that may sit on a system call (enumeration, joining capture threads), and a pool
// for releases that nobody waits for.
// Both are created on first use and live until the process ends. The main thread is never
// one of their threads, which is what lets it block on a task at exit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace palvorn::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

// The worker pool's executor; creates the pool on first use.
boost::asio::any_io_executor workers();
// The blocking pool's executor; creates the pool on first use.
boost::asio::any_io_executor blocking();
// A small pool of its own for letting go of objects whose release can wait a long time inside
// a library (the room library's sources and rooms). Nothing waits for it, so releases that hang
// there never hold up the blocking pool's listings, resolutions and joins. Created on first use.
boost::asio::any_io_executor releases();

// Starts a task and forgets it. A failure inside it ends the task and nothing else.
template <class T>
void spawn_async_task(Task<T> task) {
  boost::asio::co_spawn(workers(), std::move(task), boost::asio::detached);
}

// Starts a task and hands back a future of its result (or its failure).
template <class T>
std::future<T> spawn_with_future(Task<T> task) {
  return boost::asio::co_spawn(workers(), std::move(task), boost::asio::use_future);
}

// Blocks the calling thread, which must not be a runtime thread, until the task ends;
// returns its result or rethrows its failure.
template <class T>
T wait_on_future(Task<T> task) {
  return spawn_with_future(std::move(task)).get();
}

// Runs `fn` on the blocking pool and resumes the awaiting task with its result or failure.
// Not a coroutine itself: GCC 12 destroys a coroutine's by-value argument twice when the caller
// passes a temporary (a lambda with captures, say), so `fn` goes straight into the spawned
// task's own function object instead.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return boost::asio::co_spawn(
      blocking(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, boost::asio::use_awaitable);
}

// Suspends the calling task for `d` without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace palvorn::rt
