#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "core/page_events.hpp"
#include "core/webview_process.hpp"
#include "room/publish_options.hpp"
#include "share/audio.hpp"
#include "share/audio_publish.hpp"
#include "share/blocking.hpp"
#include "share/share_ops.hpp"
#include "share/sources.hpp"
#include "share/start_args.hpp"
#include "share/unavailable_display.hpp"

namespace palvorn::share {
namespace {

rt::Task<void> leave_room(std::shared_ptr<room::Room> room) { co_await room->close(); }

// Why a start that the exit overtook publishes nothing: the page hears it as a publish failure.
constexpr std::string_view kQuitting = "quitting";

}  // namespace

// Shared by the start and the switch: resolution on the blocking pool, with a failed task
// answered by its own description.
rt::Task<Result<ResolvedSource>> resolve_on_blocking_pool(AppHandle app, std::string source_id) {
  std::shared_ptr<SourcePort> port = app->states().lookup<SourcePort>();
  if (!port) port = std::make_shared<UnavailableDisplay>();
  auto process = app->states().lookup<WebViewProcess>();
  const std::uint32_t webview_pid = process ? process->webview_browser_pid() : 0;
  auto resolve = [port, source_id, webview_pid] { return resolve_source(*port, source_id, webview_pid); };
  try {
    co_return co_await on_blocking_pool(resolve);
  } catch (const std::exception& e) {
    co_return Error{e.what()};
  }
}

// Whether sound can be shared; the first answer may wait for the probe, so it is asked on the
// blocking pool.
rt::Task<bool> sound_supported(AppHandle app) {
  auto support = app->states().lookup<LoopbackAudioSupport>();
  if (!support || !app->states().lookup<LoopbackPort>()) co_return false;
  try {
    auto ask = [support] { return support->loopback_audio_supported(); };
    co_return co_await rt::run_blocking(ask);
  } catch (const std::exception&) {
    co_return false;
  }
}

// Publishes the system sound of the resolved source into the session; failures only leave the
// sound out (publish_system_audio writes their line).
rt::Task<void> add_sound(AppHandle app, ShareSession& session, room::RoomClient& client,
                         const ResolvedSource& resolved) {
  std::shared_ptr<LoopbackPort> port = app->states().lookup<LoopbackPort>();
  const bool exclude_tree = resolved.exclude_tree;
  const std::uint32_t process_id = resolved.process_id;
  std::function<void(const std::string&)> log_line = write_stderr_line;
  co_await publish_system_audio(session.audio, *session.room, client, port, exclude_tree, process_id,
                                log_line);
}

void send_live_event(const AppHandle& app, const ShareInfo& info) {
  if (auto events = app->states().lookup<PageEvents>())
    events->send("share", nlohmann::json{{"info", to_json(info)}, {"live", true}});
}

// GCC 12 inlines Boost.Asio's frame allocation (aligned_alloc) into this coroutine and then
// takes the frame's own operator delete, which frees through the same allocator, for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<Result<ShareInfo>> share_start(AppHandle app, nlohmann::json args, std::string app_url) {
  auto decoded = decode_start_args(args);
  if (!decoded) co_return Error{decoded.error()};
  StartArgs start = std::move(decoded).value();
  if (!room_url_allowed(start.url, app_url)) co_return Error{"bad_url"};

  auto share = app->states().lookup<Share>();
  if (!share) co_return Error{"share state missing"};

  const std::optional<std::string_view> no_reason;
  co_await stop_share(app, no_reason);

  const std::uint64_t id = share->generation.fetch_add(1) + 1;
  const std::uint32_t fps = std::clamp<std::uint32_t>(start.fps, 5, 60);

  const std::string source_id = start.source_id;
  auto resolved_or = co_await resolve_on_blocking_pool(app, source_id);
  if (!resolved_or) co_return Error{resolved_or.error()};
  const ResolvedSource resolved = std::move(resolved_or).value();
  const auto [width, height] = fit_size(resolved.width, resolved.height, start.max_width, start.max_height);

  auto access = app->states().lookup<RoomAccess>();
  if (!access) co_return Error{"connect_failed: no room client"};
  auto client_or = access->room_client();
  if (!client_or) co_return Error{"connect_failed: " + client_or.error()};
  std::shared_ptr<room::RoomClient> client = client_or.value();

  const std::string url = start.url;
  const std::string token = start.token;
  const room::RoomOptions options{};
  auto connected = co_await client->connect(url, token, options);
  if (!connected) co_return Error{"connect_failed: " + connected.error()};
  room::Connection connection = std::move(connected).value();
  std::shared_ptr<room::Room> room = connection.room;

  // The room library refusing a source or track is the room client failing to publish. The
  // source is made no smaller than the library takes; the page is told the fitted size.
  // Once the exit has stopped the share nothing more is made: the room is left at once.
  const auto [source_width, source_height] = room_video_size({width, height});
  Result<std::shared_ptr<room::VideoSource>> source_or = Error{std::string(kQuitting)};
  if (!share->closed.load())
    source_or =
        client->create_video_source(source_width, source_height, room::video_source_screencast(start.motion));
  std::shared_ptr<room::LocalTrack> track;
  std::optional<std::string> setup_error;
  if (!source_or) {
    setup_error = source_or.error();
  } else {
    auto track_or = client->create_video_track("screen", source_or.value());
    if (track_or)
      track = track_or.value();
    else
      setup_error = track_or.error();
  }
  if (setup_error) {
    co_await leave_room(room);
    co_return Error{"publish_failed: " + *setup_error};
  }
  std::shared_ptr<room::VideoSource> video_source = source_or.value();

  std::shared_ptr<CapturePort> capture_port = app->states().lookup<CapturePort>();
  if (!capture_port) capture_port = std::make_shared<UnavailableDisplay>();
  const CaptureLimits limits{start.max_width, start.max_height, fps};
  const SourceTarget target = resolved.target;
  // Starting waits for the capture thread's report, so it waits on the blocking pool.
  auto begin_capture = [capture_port, target, video_source, limits] {
    return start_video_capture(capture_port, target, video_source, limits);
  };
  auto captured = co_await on_blocking_pool(begin_capture);
  if (!captured) {
    co_await leave_room(room);
    co_return Error{"capture_failed: " + captured.error()};
  }
  std::unique_ptr<CaptureHandle> capture = std::move(captured).value();

  // Nothing is published once the exit has stopped the share (the capture started meanwhile).
  const auto publish_options = room::video_publish_options(fps, start.motion, start.bitrate);
  Result<std::string> published = Error{std::string(kQuitting)};
  if (!share->closed.load()) published = co_await room->publish_video(track, publish_options);
  if (!published) {
    CaptureHandle* running = capture.get();
    auto end_capture = [running] { stop_video_capture(*running); };
    co_await rt::run_blocking(end_capture);
    co_await leave_room(room);
    co_return Error{"publish_failed: " + published.error()};
  }
  track.reset();

  auto session = std::make_unique<ShareSession>();
  session->room = room;
  session->capture = std::move(capture);
  session->video_source = video_source;
  session->source_id = start.source_id;
  session->name = resolved.name;
  session->id = id;
  session->max_width = start.max_width;
  session->max_height = start.max_height;
  session->fps = fps;

  if (start.audio && co_await sound_supported(app)) co_await add_sound(app, *session, *client, resolved);

  const ShareInfo info{start.source_id, resolved.name, width, height, session->audio.audio != nullptr};

  // A session stored meanwhile by an overlapping start gives way; its threads are joined off
  // the workers and its room handle is let go without a close.
  // Once the exit has stopped the share (closed under this lock), this one is not stored: it
  // stops its captures and leaves its room, and what it had published goes with the room.
  ShareSessionSlot replaced = empty_share_session();
  std::unique_ptr<ShareSession> overtaken;
  {
    auto guard = co_await share->lock.lock();
    if (share->closed.load()) {
      overtaken = std::move(session);
    } else {
      replaced = std::move(share->session);
      share->session = make_share_session_slot(std::move(session));
    }
  }
  if (overtaken) {
    co_await wind_down(*overtaken);
    release_in_background(std::shared_ptr<ShareSession>(std::move(overtaken)));
    co_return Error{"publish_failed: " + std::string(kQuitting)};
  }
  if (replaced) release_in_background(std::shared_ptr<ShareSession>(std::move(replaced)));

  rt::spawn_async_task(share_watchdog(app, connection.events, id));
  if (auto indicator = app->states().lookup<ShareIndicator>()) indicator->refresh(app);
  send_live_event(app, info);
  co_return info;
}
#pragma GCC diagnostic pop

}  // namespace palvorn::share
