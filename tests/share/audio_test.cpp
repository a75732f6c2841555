// The sound thread over a scripted loopback port: queue arithmetic, sample conversion, the
// start-up report and its time-out, stopping, the support probe and sound publishing.

#include "share/audio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <thread>

#include "share/audio_publish.hpp"
#include "share/audio_fakes.hpp"

namespace palvorn::share {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAudioSource;

std::vector<std::uint8_t> float_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

TEST(SoundConversion, SamplesFollowTheClampAndTruncateRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::int16_t>> table = {
      {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},       {-3.0f, -32767},   {0.5f, 16383},
      {-0.5f, -16383}, {nan, 0},        {-nan, 0},           {0.0f, 0},         {-0.0f, 0},
      {1e-6f, 0},      {-1e-6f, 0},     {inf, 32767},        {-inf, -32767},    {1.0000001f, 32767},
      {0.99999994f, 32766},             {-0.99999994f, -32766}, {3.0518e-5f, 0}, {6.1036e-5f, 1},
      {-6.1036e-5f, -1},                {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::denorm_min(), 0}};
  for (auto [x, want] : table) EXPECT_EQ(float_to_s16(x), want) << x;

  // The chunk conversion applies the same rule at every position: the table repeated over a
  // whole chunk (so each value also lands in every lane of the vector loop), as little-endian
  // bytes at an odd address, as they may lie in the byte queue.
  std::vector<float> chunk(kAudioSamplesPerChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = table[(i * 7) % table.size()].first;
  auto bytes = float_bytes(chunk);
  bytes.insert(bytes.begin(), 0xAA);
  std::vector<std::int16_t> out(kAudioSamplesPerChunk, 7);
  convert_chunk(bytes.data() + 1, out.data());
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], table[(i * 7) % table.size()].second) << "at " << i << ": " << chunk[i];
}

TEST(SoundConversion, SampleQueueConvertsAsDeliveredAndJoinsSplitSamples) {
  // Deliveries cut at every kind of place: inside a sample (one, two, three bytes of it), at
  // sample borders, lengths that leave a vector loop's tail; the samples read out in order
  // whatever the cuts, each converted once by the rule, and reading between deliveries moves
  // the rest to the front without losing any.
  std::vector<float> v(3000);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1000.0f;
  v[5] = std::numeric_limits<float>::quiet_NaN();
  v[6] = 7.0f;
  const auto bytes = float_bytes(v);
  const std::vector<std::size_t> cuts = {1, 2, 5, 3, 4, 31, 33, 3840, 1, 1, 1, 1, 7, 3000, 13};
  SampleQueue q;
  std::vector<std::int16_t> got;
  std::size_t at = 0;
  for (std::size_t k = 0; at < bytes.size(); ++k) {
    const std::size_t n = std::min(k < cuts.size() ? cuts[k] : 1001, bytes.size() - at);
    q.take(bytes.data() + at, n);
    at += n;
    EXPECT_EQ(q.size() + got.size(), at / 4) << "after " << at << " bytes";
    // Every third delivery the reader takes what is there, as the sound thread takes chunks.
    if (k % 3 == 2) {
      got.insert(got.end(), q.front(), q.front() + q.size());
      q.drop(q.size());
    }
  }
  got.insert(got.end(), q.front(), q.front() + q.size());
  ASSERT_EQ(got.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], float_to_s16(v[i])) << "at " << i;
  EXPECT_EQ(got[5], 0);
  EXPECT_EQ(got[6], 32767);
}

// A loopback stream that hands out scripted deliveries, one per read, then silence.
class ScriptedStream : public LoopbackStream {
 public:
  explicit ScriptedStream(std::deque<std::vector<std::uint8_t>> script, std::atomic<int>* reads)
      : script_(std::move(script)), reads_(reads) {}
  Result<void> read(ByteQueue& out, std::chrono::milliseconds timeout) override {
    ++*reads_;
    if (script_.empty()) {
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
      return {};
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    if (next.empty()) return Error{"gone"};
    out.append(next.data(), next.size());
    return {};
  }

 private:
  std::deque<std::vector<std::uint8_t>> script_;
  std::atomic<int>* reads_;
};

class ScriptedPort : public LoopbackPort {
 public:
  std::deque<std::vector<std::uint8_t>> script;
  std::optional<std::string> fail;
  // When set, an open waits until it is fulfilled; `opened` counts the opens that went past it.
  std::shared_future<void> open_gate;
  std::atomic<int> opened{0};
  bool throw_on_open = false;
  std::atomic<int> opens{0};
  std::atomic<int> reads{0};
  std::optional<LoopbackTarget> last_target;

  Result<std::unique_ptr<LoopbackStream>> open(const LoopbackTarget& target,
                                               const std::atomic<bool>&) override {
    ++opens;
    last_target = target;
    if (open_gate.valid()) open_gate.wait();
    ++opened;
    if (throw_on_open) throw std::runtime_error("boom");
    if (fail) return Error{*fail};
    return std::unique_ptr<LoopbackStream>(std::make_unique<ScriptedStream>(script, &reads));
  }
};

// The bound catches a state that never comes: the sound thread keeps its own pace on a loaded
// machine.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SoundThread, WholeChunksArePushedAndTheRestWaits) {
  // 3832 bytes: nothing; +8 makes 3840: one frame; +7688 (961 frames) on top: two more, 8 left.
  std::vector<float> ramp(1922);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 32767.0f;
  auto all = float_bytes(ramp);
  auto port = std::make_shared<ScriptedPort>();
  port->script = {std::vector<std::uint8_t>(3832, 0), std::vector<std::uint8_t>(8, 0),
                  std::vector<std::uint8_t>(all.begin(), all.begin() + 7688)};
  auto source = std::make_shared<RecordingAudioSource>();
  auto capture = start_audio_capture(port, true, 42, source);
  ASSERT_TRUE(capture.ok()) << capture.error();
  EXPECT_EQ(port->last_target->exclude_tree, true);
  EXPECT_EQ(port->last_target->process_id, 42u);

  ASSERT_TRUE(wait_until([&] { return port->reads >= 2; }));
  ASSERT_TRUE(wait_until([&] { return source->pushes() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return port->reads >= 4; }));
  EXPECT_EQ(source->pushes(), 3u);
  auto samples = source->samples();
  ASSERT_EQ(samples.size(), 3 * kAudioSamplesPerChunk);
  // The third delivery's first 1920 samples make the two frames, in order.
  EXPECT_EQ(samples[960], 0);
  EXPECT_EQ(samples[961], 1);
  EXPECT_EQ(samples.back(), 1919);
  capture.value()->stop();
}

TEST(SoundThread, StopEndsTheThreadWithinATurn) {
  auto port = std::make_shared<ScriptedPort>();
  auto source = std::make_shared<RecordingAudioSource>();
  auto capture = start_audio_capture(port, false, 1, source);
  ASSERT_TRUE(capture.ok());
  auto t0 = std::chrono::steady_clock::now();
  stop_audio_capture(*capture.value());
  // The thread sleeps at most one 100 ms wait between looks at the flag; a missed flag holds the
  // join for good. Bounds a hang only.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  auto reads = port->reads.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(port->reads.load(), reads);
  stop_audio_capture(*capture.value());  // again: nothing to do
}

// A source whose pushes the library never answers: each waits until the stop is set.
class StuckAudioSource : public room::AudioSource {
 public:
  std::optional<Result<void>> push(const std::int16_t*, std::size_t, const std::atomic<bool>& stop) override {
    ++pushes;
    while (!stop.load()) std::this_thread::sleep_for(5ms);
    return std::nullopt;
  }
  void clear() override {}
  std::atomic<int> pushes{0};
};

TEST(SoundThread, StopIsNotHeldUpByAPushThatNeverFinishes) {
  auto port = std::make_shared<ScriptedPort>();
  port->script = {std::vector<std::uint8_t>(2 * kAudioChunkBytes, 0)};
  auto source = std::make_shared<StuckAudioSource>();
  auto capture = start_audio_capture(port, false, 1, source);
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE(wait_until([&] { return source->pushes.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  stop_audio_capture(*capture.value());
  // Bounds a hang only: without the fix this join never returns.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(source->pushes.load(), 1);  // the second chunk was never pushed
}

TEST(SoundThread, ReportedErrorsAndMissingReportsReachTheCaller) {
  auto source = std::make_shared<RecordingAudioSource>();
  auto failing = std::make_shared<ScriptedPort>();
  failing->fail = "couldn't connect to the sound server: No such file or directory";
  auto r = start_audio_capture(failing, false, 1, source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), *failing->fail);

  // A thread that dies before reporting is a start-up that never came.
  auto throwing = std::make_shared<ScriptedPort>();
  throwing->throw_on_open = true;
  r = start_audio_capture(throwing, false, 1, source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "audio_timeout");
}

TEST(SoundThread, AStartUpPastTheDeadlineTimesOutAndTheLateThreadStops) {
  // The open is held until the start has given up on it, however long that takes.
  std::promise<void> release;
  auto port = std::make_shared<ScriptedPort>();
  port->open_gate = release.get_future().share();
  port->script = {std::vector<std::uint8_t>(3840, 0)};
  auto source = std::make_shared<RecordingAudioSource>();
  auto t0 = std::chrono::steady_clock::now();
  auto r = start_audio_capture(port, false, 1, source);
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "audio_timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  // Once it opens, the thread finds the stop flag set and pushes nothing.
  ASSERT_TRUE(wait_until([&] { return port->opened.load() == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(port->reads.load(), 0);
  EXPECT_EQ(source->pushes(), 0u);
}

TEST(SoundSupport, ProbedOnceAndFalseOnAnyFailure) {
  auto ok = std::make_shared<ScriptedPort>();
  LoopbackAudioSupport yes(ok);
  EXPECT_TRUE(yes.loopback_audio_supported());
  EXPECT_TRUE(yes.loopback_audio_supported());
  EXPECT_EQ(ok->opens.load(), 1);
  EXPECT_TRUE(ok->last_target->exclude_tree);
  EXPECT_EQ(ok->last_target->process_id, static_cast<std::uint32_t>(::getpid()));

  auto failing = std::make_shared<ScriptedPort>();
  failing->fail = "no daemon";
  EXPECT_FALSE(LoopbackAudioSupport(failing).loopback_audio_supported());
  auto throwing = std::make_shared<ScriptedPort>();
  throwing->throw_on_open = true;
  EXPECT_FALSE(LoopbackAudioSupport(throwing).loopback_audio_supported());
  EXPECT_FALSE(LoopbackAudioSupport(std::make_shared<UnavailableLoopbackPort>()).loopback_audio_supported());
}

TEST(SoundTree, SelectionFollowsTheParentLinks) {
  // 1 <- 10 <- 11 <- 12, and 1 <- 20.
  std::map<std::uint32_t, std::uint32_t> parent = {{10, 1}, {11, 10}, {12, 11}, {20, 1}};
  ParentOf parent_of = [&](std::uint32_t p) -> std::optional<std::uint32_t> {
    auto it = parent.find(p);
    return it == parent.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    bool exclude;
    std::uint32_t target, pid;
    bool want;
  };
  for (auto c : std::vector<Case>{{false, 10, 10, true},
                                  {false, 10, 12, true},
                                  {false, 10, 20, false},
                                  {false, 12, 10, false},
                                  {true, 10, 12, false},
                                  {true, 10, 20, true},
                                  {false, 10, 0, false},
                                  {true, 10, 0, true}})
    EXPECT_EQ(stream_selected(c.exclude, c.target, c.pid, parent_of), c.want)
        << c.exclude << " " << c.target << " " << c.pid;

  // A parent loop in stale data ends the walk.
  parent[30] = 31;
  parent[31] = 30;
  EXPECT_FALSE(in_process_tree(30, 10, parent_of));

  // The socket's pid wins over the one a program reports, except behind the server's bridge.
  EXPECT_EQ(stream_process_id(100, 200, false), 100u);
  EXPECT_EQ(stream_process_id(100, 200, true), 200u);
  EXPECT_EQ(stream_process_id(std::nullopt, 200, false), 200u);
  EXPECT_EQ(stream_process_id(100, std::nullopt, true), 100u);
}

// A room whose publish answers as told, or waits until cancelled.
class FakeRoom : public room::Room {
 public:
  std::optional<std::string> publish_error;
  bool hang = false;
  int published = 0;
  rt::Task<Result<std::string>> publish_video(std::shared_ptr<room::LocalTrack>,
                                              room::VideoPublishOptions) override {
    co_return Error{"unused"};
  }
  rt::Task<Result<std::string>> publish_audio(std::shared_ptr<room::LocalTrack> track,
                                              room::AudioPublishOptions o) override {
    EXPECT_EQ(track->name(), "screen-audio");
    EXPECT_EQ(o.max_bitrate, 128000u);
    if (hang) co_await rt::sleep_for(1h);
    if (publish_error) co_return Error{*publish_error};
    co_return "TR_" + std::to_string(++published);
  }
  rt::Task<Result<void>> unpublish(std::string) override { co_return Result<void>{}; }
  rt::Task<void> close() override { co_return; }
};

class FakeTrack : public room::LocalTrack {
 public:
  explicit FakeTrack(std::string n) : name_(std::move(n)) {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
};

class FakeClient : public room::RoomClient {
 public:
  std::vector<std::weak_ptr<RecordingAudioSource>> sources;
  rt::Task<Result<room::Connection>> connect(std::string, std::string, room::RoomOptions) override {
    co_return Error{"unused"};
  }
  Result<std::shared_ptr<room::VideoSource>> create_video_source(std::uint32_t, std::uint32_t,
                                                                 bool) override {
    return Error{"unused"};
  }
  Result<std::shared_ptr<room::AudioSource>> create_audio_source(room::AudioSourceOptions o) override {
    EXPECT_EQ(o.sample_rate, 48000u);
    EXPECT_EQ(o.channels, 2u);
    EXPECT_EQ(o.queue_ms, 100u);
    auto s = std::make_shared<RecordingAudioSource>();
    sources.push_back(s);
    return std::shared_ptr<room::AudioSource>(s);
  }
  Result<std::shared_ptr<room::LocalTrack>> create_video_track(std::string,
                                                               std::shared_ptr<room::VideoSource>) override {
    return Error{"unused"};
  }
  Result<std::shared_ptr<room::LocalTrack>> create_audio_track(std::string name,
                                                               std::shared_ptr<room::AudioSource>) override {
    return std::shared_ptr<room::LocalTrack>(std::make_shared<FakeTrack>(std::move(name)));
  }
};

struct Publish {
  ShareAudio audio;
  FakeRoom room;
  FakeClient client;
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  std::vector<std::string> lines;

  rt::Task<void> run(bool exclude, std::uint32_t pid) {
    co_await publish_system_audio(audio, room, client, port, exclude, pid,
                                  [this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(SoundPublish, SuccessKeepsSourceTrackAndCaptureAndReplacesTheOldCapture) {
  Publish p;
  rt::wait_on_future(p.run(false, 7));
  EXPECT_TRUE(p.lines.empty());
  ASSERT_TRUE(p.audio.audio && p.audio.audio_source);
  EXPECT_EQ(p.audio.audio_track_sid, "TR_1");
  EXPECT_EQ(p.port->last_target->process_id, 7u);

  rt::wait_on_future(p.run(true, 8));
  EXPECT_EQ(p.audio.audio_track_sid, "TR_2");
  EXPECT_TRUE(p.port->last_target->exclude_tree);
  // The first source is let go: only the session's current one is alive.
  EXPECT_TRUE(p.client.sources[0].expired());
  EXPECT_FALSE(p.client.sources[1].expired());
}

TEST(SoundPublish, FailuresLeaveTheSessionAndWriteOneLine) {
  Publish p;
  p.port->fail = "no daemon";
  rt::wait_on_future(p.run(false, 7));
  EXPECT_EQ(p.lines, std::vector<std::string>{"share: no sound: no daemon"});
  EXPECT_FALSE(p.audio.audio || p.audio.audio_source || p.audio.audio_track_sid);
  EXPECT_TRUE(p.client.sources[0].expired());

  Publish q;
  q.room.publish_error = "engine: not connected";
  rt::wait_on_future(q.run(false, 7));
  EXPECT_EQ(q.lines, std::vector<std::string>{"share: couldn't publish sound: engine: not connected"});
  EXPECT_FALSE(q.audio.audio || q.audio.audio_source || q.audio.audio_track_sid);
  // The capture it had started is stopped (its thread joined) and the source let go.
  EXPECT_TRUE(q.client.sources[0].expired());
}

rt::Task<void> publish_or_give_up(Publish& p) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (p.run(false, 7) || rt::sleep_for(200ms));
}

TEST(SoundPublish, DroppedWhilePublishingStopsTheCapture) {
  Publish p;
  p.room.hang = true;
  rt::wait_on_future(publish_or_give_up(p));
  EXPECT_FALSE(p.audio.audio || p.audio.audio_source || p.audio.audio_track_sid);
  ASSERT_EQ(p.client.sources.size(), 1u);
  EXPECT_TRUE(p.client.sources[0].expired());
  auto reads = p.port->reads.load();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(p.port->reads.load(), reads);
}

}  // namespace
}  // namespace palvorn::share
