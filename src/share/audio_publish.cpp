/*
 * Brings up a share's sound in four steps, source, capture thread, track and publish, and ends
 * early at the first that fails. The caller's ShareAudio is written only after the last one, so a
 * capture already running there goes on until its replacement is published. The task returns
 * nothing, so a failure shows only through log_line.
 */
#include "share/audio_publish.hpp"

#include <cstdio>

#include "room/publish_options.hpp"

namespace palvorn::share {

void write_stderr_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

rt::Task<void> publish_system_audio(ShareAudio& audio, room::Room& room, room::RoomClient& client,
                                    std::shared_ptr<LoopbackPort> port, bool exclude_tree,
                                    std::uint32_t process_id,
                                    std::function<void(const std::string&)> log_line) {
  auto source = client.create_audio_source(room::screen_audio_source_options());
  if (!source) {
    log_line("share: no sound: " + source.error());
    co_return;
  }
  // Blocks this thread, not just the task, until the capture thread reports, by default for at
  // most 5 s.
  auto capture = start_audio_capture(std::move(port), exclude_tree, process_id, source.value());
  if (!capture) {
    log_line("share: no sound: " + capture.error());
    co_return;
  }
  // From here the capture, source and track are locals: if this task is dropped while the
  // publish is pending, their destructors stop the capture and release the rest.
  std::unique_ptr<AudioCapture> running = std::move(capture.value());
  auto track = client.create_audio_track("screen-audio", source.value());
  if (!track) {
    log_line("share: couldn't publish sound: " + track.error());
    running->stop();
    co_return;
  }
  auto sid = co_await room.publish_audio(track.value(), room::screen_audio_publish_options());
  if (!sid) {
    log_line("share: couldn't publish sound: " + sid.error());
    running->stop();
    co_return;
  }
  // No wait follows, so the four fields change without the task being suspended between them.
  audio.audio_track_sid = std::move(sid.value());
  // Joins the old thread, which shares ownership of the old source, before that source is replaced
  // below.
  if (audio.audio) audio.audio->stop();
  audio.audio = std::move(running);
  audio.audio_source = std::move(source.value());
}

}  // namespace palvorn::share
