#pragma once
// Waiting primitives for tasks: an async mutex (the share lock) and a channel.
// Both suspend the waiting task instead of blocking a worker thread.

#include "runtime/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>

namespace palvorn::rt {

// A mutex whose lock is awaited. Holding it across co_await is the point: the share's
// start, switch and stop run one at a time while each waits on the network.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    explicit operator bool() const { return m_ != nullptr; }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : slot_(workers(), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the mutex is free, then holds it until the guard goes.
  Task<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the mutex only if it is free at this moment; never waits.
  std::optional<Guard> try_lock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard(this);
    return std::nullopt;
  }

 private:
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  // A one-place channel used as a binary semaphore: full means held.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A multi-producer channel of values. Senders never wait when `capacity` has room;
// `close` wakes every receiver, which then gets no value.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 64) : ch_(workers(), capacity) {}

  // Sends without waiting; false when the channel is full or closed.
  bool try_send(T value) { return ch_.try_send(boost::system::error_code{}, std::move(value)); }

  // Waits for room and sends; false when the channel was closed.
  Task<bool> send(T value) {
    boost::system::error_code ec;
    co_await ch_.async_send(boost::system::error_code{}, std::move(value),
                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
  }

  // The next value, or none once the channel is closed.
  Task<std::optional<T>> receive() {
    boost::system::error_code ec;
    co_return co_await receive(ec);
  }

  // The same, telling why there is none: the channel closed, or this wait was cancelled.
  Task<std::optional<T>> receive(boost::system::error_code& ec) {
    T value = co_await ch_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  static bool closed_error(const boost::system::error_code& ec) {
    return ec == boost::asio::experimental::error::channel_closed;
  }

  void close() { ch_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace palvorn::rt
