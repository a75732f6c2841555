#include "share/share.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/page_events.hpp"
#include "runtime/timeout.hpp"
#include "share/blocking.hpp"
#include "share/session.hpp"

namespace palvorn {
namespace {

// How long a stop waits for the room to be left; the exit waits on this too.
constexpr auto kRoomCloseBound = std::chrono::seconds(3);

rt::Task<void> close_room(std::shared_ptr<room::Room> room) { co_await room->close(); }

// A stop after the session has been taken out: the generation, the threads, the room, the
// tray, the event, then the rest of the session.
// `taken` is emptied at once (a reference, not a moved-in argument: see the GCC 12 note).
rt::Task<void> finish_stop(AppHandle app, Share& share, ShareSessionSlot& taken, std::string reason) {
  ShareSessionSlot session = std::move(taken);
  share.generation.fetch_add(1);
  co_await share::wind_down(*session);

  if (auto indicator = app->states().lookup<share::ShareIndicator>()) indicator->refresh(app);
  nlohmann::json data = {{"live", false}, {"reason", reason}};
  if (auto events = app->states().lookup<PageEvents>()) events->send("share", std::move(data));
  share::release_in_background(std::shared_ptr<ShareSession>(std::move(session)));
}

}  // namespace

namespace share {

rt::Task<void> wind_down(ShareSession& session) {
  // Joining capture threads blocks, so it happens on the blocking pool; its outcome does not
  // hold up the stop.
  // Held by the job only, so the threads are joined there (shared: the job is copied in).
  std::shared_ptr<CaptureHandle> capture = std::move(session.capture);
  std::shared_ptr<AudioCapture> audio = std::move(session.audio.audio);
  auto join = [capture, audio]() mutable {
    if (capture) stop_video_capture(*capture);
    if (audio) stop_audio_capture(*audio);
  };
  capture.reset();
  audio.reset();
  try {
    co_await rt::run_blocking(join);
  } catch (const std::exception&) {
  }

  // Leave the room, but never wait on the network for more than the bound.
  if (session.room) {
    const auto deadline = std::chrono::steady_clock::now() + kRoomCloseBound;
    std::shared_ptr<room::Room> room = session.room;
    try {
      auto closing = close_room(room);
      (void)co_await rt::finish_by(closing, deadline);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace share

rt::Task<void> stop_share(AppHandle app, std::optional<std::string_view> reason) {
  auto share = app->states().lookup<Share>();
  if (!share) co_return;
  // Copied before the first wait: the caller's text need not outlive it.
  std::string why(reason.value_or("stopped"));

  // Take the session out and let go of the lock at once: nobody waits on the lock while the
  // room is left, and the tray menu already sees no share.
  ShareSessionSlot session = empty_share_session();
  {
    auto guard = co_await share->lock.lock();
    session = std::move(share->session);
    // In the same hold: a start still on its way finds the state closed when it comes to store.
    if (why == kQuitReason) share->closed.store(true);
  }
  if (!session) co_return;
  co_await finish_stop(app, *share, session, why);
}

rt::Task<void> stop_share_if_current(AppHandle app, std::uint64_t id, std::string reason) {
  auto share = app->states().lookup<Share>();
  if (!share) co_return;
  ShareSessionSlot session = empty_share_session();
  {
    auto guard = co_await share->lock.lock();
    if (!share->session || share->session->id != id) co_return;
    session = std::move(share->session);
  }
  co_await finish_stop(app, *share, session, reason);
}

void stop_share_in_background(const AppHandle& app, std::string_view reason) {
  // The task keeps its own copy: a caller may lend a string that is gone once this returns.
  rt::spawn_async_task([](AppHandle handle, std::string r) -> rt::Task<void> {
    // The call is its own statement: GCC 12 destroys the arguments of a call made inside a
    // co_await expression twice.
    const std::optional<std::string_view> why = r;
    auto stopping = stop_share(handle, why);
    co_await std::move(stopping);
  }(app, std::string(reason)));
}

}  // namespace palvorn
