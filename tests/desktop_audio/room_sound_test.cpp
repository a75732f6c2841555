// A program's sound all the way into a room: a tone player in a private PipeWire session,
// captured by the share's sound thread into the room client's real audio source, published as
// "screen-audio" to the stand-in room server, which must hear the tone. Runs inside a private
// network (WebRTC sends no media over loopback) around a private sound server.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "platform/pipewire/pipewire_loopback.hpp"
#include "room/livekit.hpp"
#include "runtime/runtime.hpp"
#include "share/audio.hpp"
#include "share/audio_publish.hpp"
#include "stand_in.hpp"
#include "support/tone_player.hpp"

extern char** environ;

namespace palvorn {
namespace {

using palvorn::testing::Child;
using palvorn::testing::write_tone_wav;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;



// Runs a task on the runtime with a deadline that only bounds a hang: each call here answers
// within a second or two, also on a busy two-core machine.
template <class T>
std::optional<T> run(rt::Task<T> task, std::chrono::milliseconds within = 20s) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto fut = rt::spawn_with_future(wrapped(std::move(task)));
  if (fut.wait_for(within) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// The same for a task with no result: whether it finished in time.
bool finish(rt::Task<void> task, std::chrono::milliseconds within = 20s) {
  auto wrapped = [](rt::Task<void> t) -> rt::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  return run(wrapped(std::move(task)), within).has_value();
}

// Milliseconds since `t`, for the record of how long each step took.
int ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

TEST(RoomSound, TargetsToneIsHeardByTheRoomServer) {
  const auto dir = fs::temp_directory_path() / ("palvorn-room-sound-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Longer than every wait below put together, so the tone never runs out before it is heard.
  write_tone_wav(dir / "1000.wav", 1000, 60);

  room::test::StandIn server;
  ASSERT_TRUE(server.started());
  auto client = room::livekit_client();
  ASSERT_TRUE(client) << client.error();
  auto step = std::chrono::steady_clock::now();
  auto conn = run(client.value()->connect(server.url(), server.token(), room::RoomOptions{}));
  ASSERT_TRUE(conn && conn->ok()) << (conn ? conn->error() : "connect did not finish");
  auto room = conn->value().room;
  RecordProperty("connect_ms", ms_since(step));
  ASSERT_TRUE(server.wait_for_event("joined", 30s));

  Child player({"pw-play", (dir / "1000.wav").string()});
  ASSERT_NE(player.pid(), 0u);

  // The share's own path: source, capture of the player's tree into it, track, publish. Any
  // failure there is a line instead of a result, so the lines are kept to show.
  share::ShareAudio audio;
  std::vector<std::string> lines;
  std::shared_ptr<share::LoopbackPort> port = pipewire::make_pipewire_loopback_port();
  std::function<void(const std::string&)> log = [&](const std::string& l) { lines.push_back(l); };
  // Bounded by the capture's 5 s start-up report plus the publish's answer.
  // The coroutine call is its own statement, with named arguments (GCC 12 destroys converted
  // temporaries passed to a coroutine twice).
  const bool exclude = false;
  const std::uint32_t target = player.pid();
  step = std::chrono::steady_clock::now();
  auto publishing = share::publish_system_audio(audio, *room, *client.value(), port, exclude, target, log);
  ASSERT_TRUE(finish(std::move(publishing))) << "publishing the sound did not finish";
  RecordProperty("publish_ms", ms_since(step));
  ASSERT_TRUE(lines.empty()) << lines.front();
  ASSERT_TRUE(audio.audio && audio.audio_source && audio.audio_track_sid);
  const std::string sid = *audio.audio_track_sid;

  auto added = server.wait_for_event("add_track", 30s);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["name"], "screen-audio");
  EXPECT_EQ((*added)["source"], "SCREEN_SHARE_AUDIO");
  EXPECT_EQ((*added)["sid"], sid);

  // The server reports every half second of what it decodes. The deadline covers the player
  // connecting, the session manager linking it and our link being made (up to 15 s on a loaded
  // two-core machine, as in the capture tests), then the server subscribing and decoding (up
  // to 10 s, as in the room tests). Silence or a wrong program's sound fails the match.
  step = std::chrono::steady_clock::now();
  auto heard = server.wait_for(
      [&](const json& j) {
        return j.value("event", "") == "audio" && j["sid"] == sid &&
               std::abs(j["dominant_hz"].get<int>() - 1000) <= 50 && j["rms"].get<int>() > 1000;
      },
      25s);
  RecordProperty("heard_ms", ms_since(step));
  ASSERT_TRUE(heard) << "the server did not hear 1 kHz";
  EXPECT_EQ((*heard)["sample_rate"], 48000);

  share::stop_audio_capture(*audio.audio);
  auto unpublished = run(room->unpublish(sid));
  ASSERT_TRUE(unpublished && unpublished->ok()) << (unpublished ? unpublished->error() : "no answer in time");
  auto closing = room->close();
  EXPECT_TRUE(finish(std::move(closing), 10s));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace palvorn
