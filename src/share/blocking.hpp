#pragma once
// Running a call that answers a Result on the blocking pool. The pool hands results back through
// default-constructed slots, which a Result has not, so it travels wrapped in an optional.
// Pass `fn` as a named (copyable) value, never a temporary.

#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace palvorn::share {

template <class F>
auto on_blocking_pool(F fn) -> rt::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named, then copied in: GCC 12 destroys a temporary passed into a coroutine twice.
  auto wrapped = [fn]() mutable { return std::optional<R>(fn()); };
  auto done = co_await rt::run_blocking(wrapped);
  co_return std::move(*done);
}

// Lets go of `held` on the runtime's release pool, without waiting: the room library's release
// of a sound source can wait on its own threads for a long time, which must hold up neither a
// worker, the share lock, nor the blocking pool's listings and resolutions.
inline void release_in_background(std::shared_ptr<void> held) {
  boost::asio::post(rt::releases(), [held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace palvorn::share
