// System sound capture on a real PipeWire session (see tests/support/pipewire-session.sh):
// which programs' sound reaches the capture, following players that start later, and that the
// capture stream itself is never linked to anything else.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/pipewire_loopback.hpp"
#include "runtime/runtime.hpp"
#include "share/audio.hpp"
#include "share/share_sources.hpp"
#include "share/audio_fakes.hpp"
#include "support/tone_player.hpp"

extern char** environ;

namespace palvorn {
namespace {

using palvorn::testing::Child;
using palvorn::testing::write_tone_wav;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingAudioSource;
using testing::tone_amplitude;

// A tone well above any leak and a floor well below it (amplitudes on the -1..1 scale).
constexpr double kPresent = 0.1;
constexpr double kAbsent = 0.01;
constexpr std::size_t kWindowFrames = 12000;  // 250 ms



class SoundSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("palvorn-audio-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // Long enough to outlast every test that plays them.
    write_tone_wav(*dir_ / "440.wav", 440, 30);
    write_tone_wav(*dir_ / "1000.wav", 1000, 30);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string tone(int f) { return (*dir_ / (std::to_string(f) + ".wav")).string(); }

  std::unique_ptr<share::AudioCapture> start(bool exclude, std::uint32_t pid,
                                             std::shared_ptr<RecordingAudioSource> source) {
    auto r = share::start_audio_capture(port_, exclude, pid, source);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r.value()) : nullptr;
  }

  // Waits until the last 250 ms hold the tone. The deadline covers a player connecting, the
  // session manager linking it to the sink and our link being made, on a loaded 2-core machine.
  static bool wait_for_tone(const RecordingAudioSource& source, double freq) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = source.last_left(kWindowFrames);
      if (w.size() == kWindowFrames && tone_amplitude(w, freq) > kPresent) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A window recorded after the wanted tone was seen: 250 ms more of sound.
  static std::vector<float> next_window(const RecordingAudioSource& source) {
    auto have = source.samples().size() / 2;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (source.samples().size() / 2 < have + kWindowFrames && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return source.last_left(kWindowFrames);
  }

  std::shared_ptr<share::LoopbackPort> port_ = pipewire::make_pipewire_loopback_port();
  static fs::path* dir_;
};
fs::path* SoundSession::dir_ = nullptr;

TEST_F(SoundSession, IncludeTakesOnlyTheTargetsSound) {
  Child a({"pw-play", tone(440)});
  Child b({"pw-play", tone(1000)});
  auto source = std::make_shared<RecordingAudioSource>();
  auto capture = start(false, a.pid(), source);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(wait_for_tone(*source, 440));
  auto w = next_window(*source);
  EXPECT_GT(tone_amplitude(w, 440), kPresent);
  EXPECT_LT(tone_amplitude(w, 1000), kAbsent);
}

TEST_F(SoundSession, ExcludeTakesEverythingButTheTargetsTree) {
  Child a({"pw-play", tone(440)});
  Child b({"pw-play", tone(1000)});
  auto source = std::make_shared<RecordingAudioSource>();
  auto capture = start(true, a.pid(), source);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(wait_for_tone(*source, 1000));
  auto w = next_window(*source);
  EXPECT_GT(tone_amplitude(w, 1000), kPresent);
  EXPECT_LT(tone_amplitude(w, 440), kAbsent);
}

TEST_F(SoundSession, FollowsAPlayerStartedLaterInAChildOfTheTarget) {
  // The target is a shell that starts the player as its child once told to, after the capture
  // is running ("; true" keeps the shell from replacing itself with the player).
  auto go = *dir_ / "go";
  Child shell(
      {"sh", "-c",
       "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; pw-play '" + tone(440) + "'; true"});
  Child other({"pw-play", tone(1000)});
  auto source = std::make_shared<RecordingAudioSource>();
  auto capture = start(false, shell.pid(), source);
  ASSERT_TRUE(capture);
  std::ofstream(go).put('1');
  ASSERT_TRUE(wait_for_tone(*source, 440));
  auto w = next_window(*source);
  EXPECT_LT(tone_amplitude(w, 1000), kAbsent);
  capture->stop();
  fs::remove(go);
}

nlohmann::json dump() {
  std::string text;
  if (FILE* p = ::popen("pw-dump 2>/dev/null", "r")) {
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    ::pclose(p);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

TEST_F(SoundSession, CaptureStreamsAreLinkedOnlyFromPlayers) {
  // A microphone for the session manager to offer: a capture left to connect by itself would be
  // linked to it.
  ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                        "node.name=palvorn-test-mic media.class=Audio/Source/Virtual object.linger=true "
                        "audio.position=[FL FR] }' >/dev/null"),
            0);
  Child b({"pw-play", tone(1000)});
  auto s1 = std::make_shared<RecordingAudioSource>();
  auto s2 = std::make_shared<RecordingAudioSource>();
  // Two captures that take everything but this test's own tree: each must take the player and
  // neither the other capture nor the microphone.
  Child idle({"sleep", "60"});
  auto c1 = start(true, idle.pid(), s1);
  auto c2 = start(true, idle.pid(), s2);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(wait_for_tone(*s1, 1000));
  ASSERT_TRUE(wait_for_tone(*s2, 1000));

  auto objects = dump();
  ASSERT_TRUE(objects.is_array());
  std::map<int, std::string> node_class, node_name;
  std::vector<std::pair<int, int>> links;  // output node, input node
  for (const auto& o : objects) {
    auto type = o.value("type", "");
    if (type == "PipeWire:Interface:Node") {
      auto props = o["info"]["props"];
      node_class[o["id"]] = props.value("media.class", "");
      node_name[o["id"]] = props.value("node.name", "");
    } else if (type == "PipeWire:Interface:Link") {
      links.emplace_back(o["info"]["output-node-id"], o["info"]["input-node-id"]);
    }
  }
  std::set<int> ours;
  for (auto& [id, name] : node_name)
    if (name == "palvorn-share-audio") ours.insert(id);
  ASSERT_EQ(ours.size(), 2u);
  for (int id : ours) EXPECT_EQ(node_class[id], "Stream/Input/Audio");
  int into_ours = 0;
  for (auto [out, in] : links) {
    EXPECT_FALSE(ours.count(out)) << "a capture stream feeds node " << node_name[in];
    if (!ours.count(in)) continue;
    ++into_ours;
    EXPECT_EQ(node_class[out], "Stream/Output/Audio") << "captured from " << node_name[out];
  }
  EXPECT_EQ(into_ours, 4);  // the player's two channels into each capture
}

TEST_F(SoundSession, StopEndsTheLinksAndTheSupportProbeSaysYes) {
  share::LoopbackAudioSupport support(port_);
  EXPECT_TRUE(support.loopback_audio_supported());

  Child b({"pw-play", tone(1000)});
  Child idle({"sleep", "60"});
  auto source = std::make_shared<RecordingAudioSource>();
  auto capture = start(true, idle.pid(), source);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(wait_for_tone(*source, 1000));
  capture->stop();
  auto pushes = source->pushes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(source->pushes(), pushes);
  for (const auto& o : dump()) {
    if (o.value("type", "") == "PipeWire:Interface:Node") {
      EXPECT_NE(o["info"]["props"].value("node.name", ""), "palvorn-share-audio");
    }
  }
}

TEST(NoDaemon, NoSoundIsOffered) {
  // A runtime folder with no daemon's socket in it.
  auto dir = fs::temp_directory_path() / ("palvorn-nodaemon-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  auto port = pipewire::make_pipewire_loopback_port();

  auto source = std::make_shared<RecordingAudioSource>();
  auto r = share::start_audio_capture(port, false, 1, source);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "audio_timeout");

  share::LoopbackAudioSupport support(port);
  // Named values, not temporaries, as the coroutine's arguments (GCC 12 mishandles converted ones).
  std::shared_ptr<share::SourcePort> screens = std::make_shared<testing::EmptySourcePort>();
  std::function<bool()> sound = [&] { return support.loopback_audio_supported(); };
  auto answer = rt::wait_on_future(testing::share_sources_text(screens, sound, 0));
  EXPECT_EQ(answer, R"({"audio":false,"sources":[]})");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace palvorn
