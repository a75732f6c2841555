/*
 * Three thread pools behind lazy accessors: each returned executor belongs to one shared set,
 * built by whichever accessor is called first.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace palvorn::rt {
namespace {

struct Pools {
  // The lower bounds also cover hardware_concurrency() returning 0 when the count is unknown: that
  // gives 2 workers and 4 blocking threads.
  boost::asio::thread_pool workers;
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool releases;

  Pools()
      : workers(std::max(2u, std::thread::hardware_concurrency())),
        blocking(std::max(4u, std::thread::hardware_concurrency())),
        releases(2) {
  }
};

Pools& pools() {
  // Never destroyed: tasks still running at process end are abandoned with the process.
  static Pools* p = new Pools();
  return *p;
}

}  // namespace

boost::asio::any_io_executor workers() { return pools().workers.get_executor(); }
boost::asio::any_io_executor blocking() { return pools().blocking.get_executor(); }
boost::asio::any_io_executor releases() { return pools().releases.get_executor(); }

// Cancelling the wait makes it throw out of here.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace palvorn::rt
