#pragma once
// Publishing a share's system sound: the source, the capture into it and the track
// "screen-audio". Sound never fails a share: every failure here is one stderr line.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "room/room.hpp"
#include "runtime/runtime.hpp"
#include "share/audio.hpp"

namespace palvorn::share {

// The sound half of a live share, as the share session holds it.
struct ShareAudio {
  std::shared_ptr<room::AudioSource> audio_source;
  std::optional<std::string> audio_track_sid;  // what a switch unpublishes
  std::unique_ptr<AudioCapture> audio;
};

// Writes one line to the standard error stream.
void write_stderr_line(const std::string& line);

// Creates the source, starts the capture of the target's sound into it and publishes the track
// on `room`. On success `audio` holds all three (a previous capture is stopped, a previous
// source let go); on any failure it is left as it was and one line goes to `log_line`. If the
// task is dropped while the publish is pending, the capture is stopped and the source and track
// are released.
rt::Task<void> publish_system_audio(ShareAudio& audio, room::Room& room, room::RoomClient& client,
                                    std::shared_ptr<LoopbackPort> port, bool exclude_tree,
                                    std::uint32_t process_id,
                                    std::function<void(const std::string&)> log_line = write_stderr_line);

}  // namespace palvorn::share
