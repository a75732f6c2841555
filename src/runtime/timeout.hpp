#pragma once
// Racing a task against a timer: the first to finish wins and the other is cancelled and
// awaited, so nothing of the loser is left running when this returns.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace palvorn::rt {

namespace detail {

// Waits until `deadline`; ends early (quietly) when cancelled.
inline Task<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace detail

// Runs `task` until it finishes or `deadline` passes. True when the task finished first. A task
// cut short is cancelled at the wait it is in (it sees the cancellation there and unwinds).
// A failure of the task itself is rethrown. The task is taken from a named value (GCC 12
// destroys temporaries passed into coroutines twice); it is empty afterwards.
inline Task<bool> finish_by(Task<void>& task, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  Task<void> racing = std::move(task);
  auto outcome = co_await (std::move(racing) || detail::wait_until(deadline));
  co_return outcome.index() == 0;
}

// The same for a task with a result: the result, or none when the deadline came first.
template <class T>
Task<std::optional<T>> finish_by(Task<T>& task, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  Task<T> racing = std::move(task);
  auto outcome = co_await (std::move(racing) || detail::wait_until(deadline));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace palvorn::rt
