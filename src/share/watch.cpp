#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "runtime/sync.hpp"
#include "share/share_ops.hpp"

namespace palvorn::share {
namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

enum class Verdict { keep, quiet_end, source_closed };

// One look at the live share, under the lock.
rt::Task<Verdict> check(Share& share, std::uint64_t id) {
  auto guard = co_await share.lock.lock();
  if (!share.session || share.session->id != id) co_return Verdict::quiet_end;
  const auto& capture = share.session->capture;
  if (!capture) co_return Verdict::keep;
  if (capture->closed() || capture->capture_ended()) co_return Verdict::source_closed;
  co_return Verdict::keep;
}

// The room's half of the watch: reads every event until the stream ends, so none is lost to
// a tick; the stream ends once the room is left or let go, which every end of a share does.
rt::Task<void> listen(AppHandle app, room::RoomEvents events, std::uint64_t id) {
  for (;;) {
    auto event = co_await events->next();
    if (!event || event->kind == room::RoomEvent::Kind::disconnected) {
      const std::string reason = "disconnected";
      co_await stop_share_if_current(app, id, reason);
      co_return;
    }
  }
}

}  // namespace

rt::Task<void> share_watchdog(AppHandle app, room::RoomEvents events, std::uint64_t id) {
  auto share = app->states().lookup<Share>();
  if (!share || !events) co_return;
  // The room's events and the ticks run side by side and neither waits for the other; each
  // stop goes through the session id, so whichever comes second finds nothing to stop.
  rt::spawn_async_task(listen(app, events, id));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();  // the first tick at once
  for (;;) {
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    due += kWatchPeriod;
    switch (co_await check(*share, id)) {
      case Verdict::keep:
        break;
      case Verdict::quiet_end:
        co_return;
      case Verdict::source_closed: {
        const std::string reason = "source_closed";
        co_await stop_share_if_current(app, id, reason);
        co_return;
      }
    }
  }
}

}  // namespace palvorn::share
