#include <exception>
#include <functional>

#include "core/page_events.hpp"
#include "runtime/timeout.hpp"
#include "share/audio.hpp"
#include "share/audio_publish.hpp"
#include "share/blocking.hpp"
#include "share/share_ops.hpp"
#include "share/sources.hpp"
#include "share/unavailable_display.hpp"

namespace palvorn::share {

// From start.cpp.
rt::Task<Result<ResolvedSource>> resolve_on_blocking_pool(AppHandle app, std::string source_id);
rt::Task<bool> sound_supported(AppHandle app);
rt::Task<void> add_sound(AppHandle app, ShareSession& session, room::RoomClient& client,
                         const ResolvedSource& resolved);
void send_live_event(const AppHandle& app, const ShareInfo& info);

namespace {

rt::Task<void> unpublish_track(std::shared_ptr<room::Room> room, std::string sid) {
  (void)co_await room->unpublish(sid);
}

// The switch holds the share lock while it waits here, so the wait on the room library is
// bounded like the room's close: the result is not used either way.
rt::Task<void> drop_sound_track(std::shared_ptr<room::Room> room, std::string sid) {
  auto unpublishing = unpublish_track(room, sid);
  try {
    (void)co_await rt::finish_by(unpublishing, std::chrono::steady_clock::now() + std::chrono::seconds(3));
  } catch (const std::exception&) {
  }
}

}  // namespace

rt::Task<Result<ShareInfo>> share_switch(AppHandle app, std::string source_id, bool audio) {
  // Resolved before the lock, so a slow enumeration holds up no other share operation.
  auto resolved_or = co_await resolve_on_blocking_pool(app, source_id);
  if (!resolved_or) co_return Error{resolved_or.error()};
  const ResolvedSource resolved = std::move(resolved_or).value();

  auto share = app->states().lookup<Share>();
  if (!share) co_return Error{"not_sharing"};

  ShareInfo info;
  {
    // Held across every wait below: a stop, a start's store and the watch wait for the switch.
    auto guard = co_await share->lock.lock();
    if (!share->session) co_return Error{"not_sharing"};
    ShareSession& session = *share->session;

    std::shared_ptr<CaptureHandle> old_capture = std::move(session.capture);
    std::shared_ptr<AudioCapture> old_audio = std::move(session.audio.audio);
    auto stop_old = [old_capture, old_audio] {
      if (old_capture) stop_video_capture(*old_capture);
      if (old_audio) stop_audio_capture(*old_audio);
    };
    try {
      co_await rt::run_blocking(stop_old);
    } catch (const std::exception&) {
    }

    std::shared_ptr<CapturePort> capture_port = app->states().lookup<CapturePort>();
    if (!capture_port) capture_port = std::make_shared<UnavailableDisplay>();
    const CaptureLimits limits{session.max_width, session.max_height, session.fps};
    const SourceTarget target = resolved.target;
    std::shared_ptr<room::VideoSink> sink = session.video_source;
    auto begin_capture = [capture_port, target, sink, limits] {
      return start_video_capture(capture_port, target, sink, limits);
    };
    auto captured = co_await on_blocking_pool(begin_capture);
    if (!captured) co_return Error{"capture_failed: " + captured.error()};
    session.capture = std::move(captured).value();
    session.source_id = source_id;
    session.name = resolved.name;

    const bool want = audio && co_await sound_supported(app);
    if (want && session.audio.audio_source) {
      // Same source and track, new program: queued sound of the old one is dropped first.
      session.audio.audio_source->clear();
      std::shared_ptr<LoopbackPort> port = app->states().lookup<LoopbackPort>();
      std::shared_ptr<room::AudioSource> source = session.audio.audio_source;
      const bool exclude_tree = resolved.exclude_tree;
      const std::uint32_t process_id = resolved.process_id;
      auto begin_sound = [port, exclude_tree, process_id, source] {
        return start_audio_capture(port, exclude_tree, process_id, source);
      };
      auto started = co_await on_blocking_pool(begin_sound);
      if (started) session.audio.audio = std::move(started).value();
    } else if (want) {
      auto access = app->states().lookup<RoomAccess>();
      auto client =
          access ? access->room_client() : Result<std::shared_ptr<room::RoomClient>>(Error{"no room client"});
      if (client) {
        co_await add_sound(app, session, *client.value(), resolved);
      } else {
        write_stderr_line("share: couldn't publish sound: " + client.error());
      }
    } else {
      // The queue is emptied first: stopping the track and releasing the source wait in the
      // room library for it to drain, which an unpublished track never does.
      if (session.audio.audio_source) session.audio.audio_source->clear();
      std::optional<std::string> sid = std::move(session.audio.audio_track_sid);
      session.audio.audio_track_sid.reset();
      if (sid) {
        std::shared_ptr<room::Room> room = session.room;
        const std::string track_sid = *sid;
        co_await drop_sound_track(room, track_sid);
      }
      release_in_background(std::move(session.audio.audio_source));
      session.audio.audio_source.reset();
    }

    const auto [width, height] =
        fit_size(resolved.width, resolved.height, session.max_width, session.max_height);
    info = ShareInfo{source_id, resolved.name, width, height, session.audio.audio != nullptr};
  }
  send_live_event(app, info);
  co_return info;
}

}  // namespace palvorn::share
