// The share's start, switch, stop and watch over fakes of the room and the display: the order
// of events, what each failure leaves behind, and the bounds the stop keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/page_events.hpp"
#include "runtime/sync.hpp"
#include "share/audio.hpp"
#include "share/session.hpp"
#include "share/share_ops.hpp"
#include "share/sources.hpp"
#include "support/fakes.hpp"

namespace palvorn::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Events : PageEvents {
  std::mutex mu;
  std::vector<json> sent;
  void send(std::string kind, json data) override {
    std::lock_guard lock(mu);
    if (kind == "share") sent.push_back(std::move(data));
  }
  std::vector<json> all() {
    std::lock_guard lock(mu);
    return sent;
  }
};

struct Indicator : share::ShareIndicator {
  std::atomic<int> refreshed{0};
  void refresh(const AppHandle&) override { ++refreshed; }
};

struct Sink : room::VideoSource {
  std::uint32_t w, h;
  Sink(std::uint32_t w_, std::uint32_t h_) : w(w_), h(h_) {}
  void push_i420(const room::I420Frame&) override {}
  std::uint32_t width() const override { return w; }
  std::uint32_t height() const override { return h; }
};

struct Track : room::LocalTrack {
  std::string n;
  const std::string& name() const override { return n; }
};

// A point where a fake stops until the test lets it through.
struct Hold {
  rt::Channel<int> gate{1};
  std::atomic<int> reached{0};
  rt::Task<void> pass() {
    ++reached;
    (void)co_await gate.receive();
  }
  // The same from a plain thread (the capture thread).
  void pass_here() { rt::wait_on_future(pass()); }
  bool wait_reached() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (reached.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return reached.load() > 0;
  }
};

struct FakeRoom : room::Room {
  room::RoomEvents events = std::make_shared<room::RoomEventStream>();
  std::atomic<int> closes{0};
  std::atomic<int> published{0};
  std::vector<std::string> unpublished;
  bool hang_close = false;
  std::string publish_error;
  std::shared_ptr<Hold> hold_publish;
  std::optional<room::VideoPublishOptions> video_options;
  rt::Task<Result<std::string>> publish_video(std::shared_ptr<room::LocalTrack>,
                                              room::VideoPublishOptions o) override {
    if (hold_publish) co_await hold_publish->pass();
    if (!publish_error.empty()) co_return Error{publish_error};
    video_options = o;
    ++published;
    co_return std::string("TR_video");
  }
  rt::Task<Result<std::string>> publish_audio(std::shared_ptr<room::LocalTrack>,
                                              room::AudioPublishOptions) override {
    co_return std::string("TR_audio");
  }
  rt::Task<Result<void>> unpublish(std::string sid) override {
    unpublished.push_back(sid);
    co_return Result<void>{};
  }
  rt::Task<void> close() override {
    ++closes;
    if (hang_close) {
      rt::Channel<int> never(1);
      (void)co_await never.receive();
    }
    events->end();
  }
};

// A sound source that counts what the share does to it.
struct SoundSource : room::AudioSource {
  std::atomic<int> pushes{0};
  std::atomic<int> clears{0};
  std::optional<Result<void>> push(const std::int16_t*, std::size_t, const std::atomic<bool>&) override {
    ++pushes;
    return Result<void>{};
  }
  void clear() override { ++clears; }
};

struct FakeClient : room::RoomClient {
  std::mutex mu;
  bool sound = false;  // whether sound sources and tracks can be made
  std::vector<std::shared_ptr<SoundSource>> sound_sources;
  std::vector<std::shared_ptr<FakeRoom>> rooms;
  std::string connect_error;
  bool hang_close = false;
  std::string publish_error;
  std::pair<std::uint32_t, std::uint32_t> source_size;
  std::optional<bool> source_screencast;
  // When set, a connect (or a room's video publish) waits there until the test lets it through.
  std::shared_ptr<Hold> hold_connect;
  std::shared_ptr<Hold> hold_publish;
  rt::Task<Result<room::Connection>> connect(std::string, std::string token, room::RoomOptions o) override {
    if (hold_connect) co_await hold_connect->pass();
    if (!connect_error.empty()) co_return Error{connect_error};
    EXPECT_FALSE(o.auto_subscribe);
    EXPECT_TRUE(o.dynacast);
    auto r = std::make_shared<FakeRoom>();
    r->hang_close = hang_close;
    r->publish_error = publish_error;
    r->hold_publish = hold_publish;
    std::lock_guard lock(mu);
    rooms.push_back(r);
    co_return room::Connection{r, r->events};
  }
  Result<std::shared_ptr<room::VideoSource>> create_video_source(std::uint32_t w, std::uint32_t h,
                                                                 bool screencast) override {
    source_size = {w, h};
    source_screencast = screencast;
    return std::shared_ptr<room::VideoSource>(std::make_shared<Sink>(w, h));
  }
  Result<std::shared_ptr<room::AudioSource>> create_audio_source(room::AudioSourceOptions) override {
    if (!sound) return Error{"no sound here"};
    auto source = std::make_shared<SoundSource>();
    std::lock_guard lock(mu);
    sound_sources.push_back(source);
    return std::shared_ptr<room::AudioSource>(source);
  }
  Result<std::shared_ptr<room::LocalTrack>> create_video_track(std::string name,
                                                               std::shared_ptr<room::VideoSource>) override {
    auto t = std::make_shared<Track>();
    t->n = name;
    return std::shared_ptr<room::LocalTrack>(t);
  }
  Result<std::shared_ptr<room::LocalTrack>> create_audio_track(std::string name,
                                                               std::shared_ptr<room::AudioSource>) override {
    if (!sound) return Error{"no sound here"};
    auto t = std::make_shared<Track>();
    t->n = name;
    return std::shared_ptr<room::LocalTrack>(t);
  }
};

struct Access : share::RoomAccess {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  Result<std::shared_ptr<room::RoomClient>> room_client() override {
    return std::shared_ptr<room::RoomClient>(client);
  }
};

// A sound server that records which programs' sound each capture asked for and delivers
// silence.
struct SoundServer : share::LoopbackPort {
  std::mutex mu;
  std::vector<share::LoopbackTarget> opened;
  struct Stream : share::LoopbackStream {
    Result<void> read(share::ByteQueue&, std::chrono::milliseconds timeout) override {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 10ms));
      return {};
    }
  };
  Result<std::unique_ptr<share::LoopbackStream>> open(const share::LoopbackTarget& target,
                                                      const std::atomic<bool>&) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
    return std::unique_ptr<share::LoopbackStream>(std::make_unique<Stream>());
  }
  std::vector<share::LoopbackTarget> targets() {
    std::lock_guard lock(mu);
    return opened;
  }
};

// One 2560x1440 screen and one 800x600 window (id 77); the window can be closed.
struct Display : share::SourcePort, share::CapturePort {
  std::atomic<bool> window_closed{false};
  std::atomic<bool> window_present{true};
  std::atomic<bool> window_capturable_now{true};  // false: listed and resolved, but not capturable
  std::atomic<int> opened{0};                     // capture sources opened
  std::atomic<int> closed{0};                     // and let go again, once their capture ended
  std::shared_ptr<Hold> hold_open;                // when set, opening waits there
  std::optional<std::vector<std::optional<share::Rect>>> monitors() override {
    return std::vector<std::optional<share::Rect>>{share::Rect{0, 0, 2560, 1440}};
  }
  std::optional<std::vector<std::int64_t>> windows() override { return std::vector<std::int64_t>{77}; }
  std::optional<share::WindowFacts> window_facts(std::int64_t w) override {
    if (w != 77 || !window_present) return std::nullopt;
    share::WindowFacts f;
    f.title = "Test Window";
    f.pid = 4242;
    f.frame = share::Rect{10, 10, 810, 610};
    return f;
  }
  std::optional<std::string> process_image_path(std::uint32_t) override { return std::nullopt; }
  std::optional<share::BgraImage> window_icon(std::int64_t) override { return std::nullopt; }
  std::optional<share::BgraImage> grab_screen(const share::Rect&) override { return std::nullopt; }
  std::optional<share::BgraImage> grab_window(std::int64_t) override { return std::nullopt; }

  bool supported() override { return true; }
  bool window_capturable(std::int64_t w) override {
    return w == 77 && window_present && window_capturable_now;
  }
  Result<std::size_t> monitor_count() override { return std::size_t{1}; }
  struct Source : share::FrameSource {
    Display* d;
    bool window;
    ~Source() override { ++d->closed; }
    Result<Poll> poll(share::BgraView&) override {
      std::this_thread::sleep_for(5ms);
      return (window && d->window_closed) ? Poll::closed : Poll::unchanged;
    }
  };
  Result<std::unique_ptr<share::FrameSource>> open(const share::SourceTarget& t) override {
    if (hold_open) hold_open->pass_here();
    auto s = std::make_unique<Source>();
    s->d = this;
    ++opened;
    s->window = std::holds_alternative<share::WindowTarget>(t);
    return std::unique_ptr<share::FrameSource>(std::move(s));
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<Share> share = std::make_shared<Share>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Indicator> indicator = std::make_shared<Indicator>();
  std::shared_ptr<Access> access = std::make_shared<Access>();
  std::shared_ptr<Display> display = std::make_shared<Display>();

  Fixture() {
    app->states().register_state(share);
    app->states().register_state<PageEvents>(events);
    app->states().register_state<share::ShareIndicator>(indicator);
    app->states().register_state<share::RoomAccess>(access);
    app->states().register_state<share::SourcePort>(display);
    app->states().register_state<share::CapturePort>(display);
  }

  static json args(const std::string& source, std::uint32_t fps = 30,
                   const std::string& url = "ws://127.0.0.1:9") {
    return json{{"sourceId", source}, {"url", url},       {"token", "tok"},
                {"maxWidth", 1280},   {"maxHeight", 720}, {"fps", fps},
                {"motion", true},     {"audio", true},    {"bitrate", 1000000}};
  }

  // The future hands results through a default value, which a Result has not.
  static rt::Task<std::optional<Result<share::ShareInfo>>> wrap(AppHandle app, json a, std::string id,
                                                                bool audio, bool switching) {
    const std::string site = "http://127.0.0.1:27940/";
    if (switching) co_return co_await share::share_switch(app, id, audio);
    co_return co_await share::share_start(app, a, site);
  }
  Result<share::ShareInfo> start(json a) {
    AppHandle handle = app;
    const std::string none;
    return *rt::wait_on_future(wrap(handle, a, none, false, false));
  }
  Result<share::ShareInfo> switch_to(const std::string& id, bool audio) {
    AppHandle handle = app;
    const json none;
    return *rt::wait_on_future(wrap(handle, none, id, audio, true));
  }
  void stop(std::optional<std::string_view> reason = std::nullopt) {
    AppHandle handle = app;
    rt::wait_on_future(stop_share(handle, reason));
  }
  // Whether the live session still holds a video capture.
  bool capturing() {
    return rt::wait_on_future([](std::shared_ptr<Share> s) -> rt::Task<bool> {
      auto guard = co_await s->lock.lock();
      co_return s->session != nullptr && s->session->capture != nullptr;
    }(share));
  }
  bool live() {
    return rt::wait_on_future([](std::shared_ptr<Share> s) -> rt::Task<bool> {
      auto guard = co_await s->lock.lock();
      co_return s->session != nullptr;
    }(share));
  }
  // Waits for the n-th share event; the watch checks every 500 ms, and on a loaded machine its
  // thread keeps its own pace: the bound catches an event that never comes.
  json nth_event(std::size_t n, std::chrono::milliseconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto all = events->all();
      if (all.size() > n) return all[n];
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
};

TEST_F(Fixture, StartPublishesStoresAndAnnouncesThenStopLeavesAndAnnounces) {
  auto info = start(args("window:77", 1000));
  ASSERT_TRUE(info) << info.error();
  const json expected =
      json::parse(R"({"audio":false,"height":600,"name":"Test Window","sourceId":"window:77","width":800})");
  EXPECT_EQ(share::to_json(info.value()), expected);
  EXPECT_EQ(share::to_json(info.value()).dump(), expected.dump());  // members sorted
  EXPECT_EQ(access->client->source_size, std::make_pair(800u, 600u));
  // The page asked for smooth motion: no screencast mode, whose layering drops moving content,
  // and frame rate first; simulcast either way.
  EXPECT_EQ(access->client->source_screencast, false);
  ASSERT_TRUE(access->client->rooms.at(0)->video_options);
  EXPECT_TRUE(access->client->rooms.at(0)->video_options->simulcast);
  EXPECT_EQ(access->client->rooms.at(0)->video_options->degradation,
            room::DegradationPreference::maintain_framerate);
  EXPECT_EQ(events->all().at(0), (json{{"info", expected}, {"live", true}}));
  EXPECT_EQ(share->generation.load(), 1u);
  EXPECT_EQ(indicator->refreshed.load(), 1);
  EXPECT_TRUE(live());

  stop();
  EXPECT_FALSE(live());
  EXPECT_EQ(access->client->rooms.at(0)->closes.load(), 1);
  EXPECT_EQ(events->all().at(1), json::parse(R"({"live":false,"reason":"stopped"})"));
  EXPECT_EQ(share->generation.load(), 2u);
  EXPECT_EQ(indicator->refreshed.load(), 2);

  // Nothing live: no event, no generation step.
  stop();
  EXPECT_EQ(events->all().size(), 2u);
  EXPECT_EQ(share->generation.load(), 2u);
}

TEST_F(Fixture, FailuresRejectWithTheirCodeAndLeaveNoShare) {
  EXPECT_EQ(start(args("screen:0", 30, "wss://elsewhere.example/")).error(), "bad_url");
  EXPECT_EQ(share->generation.load(), 0u);
  EXPECT_EQ(start(args("window:12")).error(), "source_gone");
  EXPECT_EQ(start(args("bogus")).error(), "unknown_source");
  display->window_present = false;
  EXPECT_EQ(start(args("window:77")).error(), "source_gone");
  display->window_present = true;

  access->client->connect_error = "engine: signal failure: refused";
  EXPECT_EQ(start(args("screen:0")).error(), "connect_failed: engine: signal failure: refused");
  access->client->connect_error.clear();

  access->client->publish_error = "no permission";
  EXPECT_EQ(start(args("screen:0")).error(), "publish_failed: no permission");
  EXPECT_EQ(access->client->rooms.back()->closes.load(), 1);
  EXPECT_FALSE(live());
  EXPECT_TRUE(events->all().empty());
}

TEST_F(Fixture, StartWhileLiveStopsTheOldShareFirst) {
  ASSERT_TRUE(start(args("screen:0")));
  auto second = start(args("window:77"));
  ASSERT_TRUE(second);
  auto all = events->all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], json::parse(R"({"live":false,"reason":"stopped"})"));
  EXPECT_EQ(all[2]["info"], share::to_json(second.value()));
  EXPECT_EQ(access->client->rooms.at(0)->closes.load(), 1);
  stop();
}

TEST_F(Fixture, ClosedWindowEndsTheShareWithSourceClosed) {
  ASSERT_TRUE(start(args("window:77")));
  display->window_closed = true;
  EXPECT_EQ(nth_event(1), json::parse(R"({"live":false,"reason":"source_closed"})"));
  EXPECT_FALSE(live());
}

TEST_F(Fixture, RoomDisconnectEndsTheShareAndTicksDoNot) {
  ASSERT_TRUE(start(args("screen:0")));
  // Several watch periods pass without the share ending.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(live());
  access->client->rooms.at(0)->events->push(room::RoomEvent{room::RoomEvent::Kind::reconnecting, ""});
  access->client->rooms.at(0)->events->push(
      room::RoomEvent{room::RoomEvent::Kind::disconnected, "SIGNAL_CLOSE"});
  EXPECT_EQ(nth_event(1), json::parse(R"({"live":false,"reason":"disconnected"})"));
  EXPECT_FALSE(live());
  EXPECT_EQ(events->all().size(), 2u);
}

TEST_F(Fixture, AStuckRoomCloseHoldsTheStopForThreeSecondsOnly) {
  access->client->hang_close = true;
  ASSERT_TRUE(start(args("screen:0")));
  const auto began = std::chrono::steady_clock::now();
  stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s);  // bounds a hang: without the bound the stop waits for the close for good
  EXPECT_EQ(events->all().back(), json::parse(R"({"live":false,"reason":"stopped"})"));
}

TEST_F(Fixture, SwitchKeepsTheRoomAndSessionAndNeedsALiveShare) {
  EXPECT_EQ(switch_to("screen:0", false).error(), "not_sharing");
  EXPECT_EQ(switch_to("nonsense", false).error(), "unknown_source");
  ASSERT_TRUE(start(args("window:77")));
  auto info = switch_to("screen:0", false);
  ASSERT_TRUE(info) << info.error();
  // The new source fitted into the start's limits, while the video source keeps its size.
  EXPECT_EQ(info.value().width, 1280u);
  EXPECT_EQ(info.value().height, 720u);
  EXPECT_EQ(info.value().name, share::to_json(info.value())["name"]);
  EXPECT_EQ(access->client->rooms.size(), 1u);
  EXPECT_EQ(access->client->rooms[0]->published.load(), 1);
  EXPECT_EQ(share->generation.load(), 1u);
  EXPECT_EQ(indicator->refreshed.load(), 1);
  EXPECT_EQ(events->all().back()["info"], share::to_json(info.value()));

  // A source that is gone fails at resolution and leaves the share as it was.
  display->window_present = false;
  EXPECT_EQ(switch_to("window:77", false).error(), "source_gone");
  EXPECT_TRUE(capturing());
  stop();
}

TEST_F(Fixture, ACaptureThatCannotStartRejectsWithItsPrefix) {
  // A start: the room it joined is left and nothing is stored or announced.
  display->window_capturable_now = false;
  EXPECT_EQ(start(args("window:77")).error(), "capture_failed: window_gone");
  ASSERT_EQ(access->client->rooms.size(), 1u);
  EXPECT_EQ(access->client->rooms[0]->closes.load(), 1);
  EXPECT_EQ(access->client->rooms[0]->published.load(), 0);
  EXPECT_FALSE(live());
  EXPECT_TRUE(events->all().empty());

  // A switch: the share stays live without a capture, with no event, and the watch keeps it
  // live over several of its periods.
  ASSERT_TRUE(start(args("screen:0")));
  ASSERT_EQ(events->all().size(), 1u);
  EXPECT_EQ(switch_to("window:77", false).error(), "capture_failed: window_gone");
  EXPECT_TRUE(live());
  EXPECT_FALSE(capturing());
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(live());
  EXPECT_EQ(events->all().size(), 1u);
  EXPECT_EQ(access->client->rooms.back()->closes.load(), 0);

  // Another switch brings the capture back.
  display->window_capturable_now = true;
  ASSERT_TRUE(switch_to("window:77", false));
  EXPECT_TRUE(capturing());
  EXPECT_EQ(events->all().size(), 2u);
  stop();
}

TEST_F(Fixture, SwitchWithSoundOnKeepsTheSoundTrackAndRestartsItsCapture) {
  auto sound = std::make_shared<SoundServer>();
  app->states().register_state<share::LoopbackPort>(sound);
  app->states().register_state(std::make_shared<share::LoopbackAudioSupport>(sound));
  access->client->sound = true;

  auto first = start(args("window:77"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first.value().audio);
  // The probe's capture, then the window's program (pid 4242, its tree only).
  ASSERT_EQ(sound->targets().size(), 2u);
  EXPECT_FALSE(sound->targets()[1].exclude_tree);
  EXPECT_EQ(sound->targets()[1].process_id, 4242u);
  ASSERT_EQ(access->client->sound_sources.size(), 1u);
  auto source = access->client->sound_sources[0];

  auto second = switch_to("screen:0", true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second.value().audio);
  // The queued sound of the window's program is dropped, and the same source now carries
  // everything but the client's own tree; the track stays published.
  EXPECT_EQ(source->clears.load(), 1);
  ASSERT_EQ(sound->targets().size(), 3u);
  EXPECT_TRUE(sound->targets()[2].exclude_tree);
  EXPECT_EQ(sound->targets()[2].process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(access->client->sound_sources.size(), 1u);
  EXPECT_TRUE(access->client->rooms[0]->unpublished.empty());
  EXPECT_EQ(events->all().back()["info"], share::to_json(second.value()));
  stop();
}

// The exit's stop comes while a start is still on its way (held at `hold`): the start must not
// go live behind it. Its capture ends, its room is left and nothing is announced (nothing was
// live); the page is told the share could not be published.
struct ExitRace : Fixture {
  void start_held_then_quit(std::shared_ptr<Hold> hold) {
    AppHandle handle = app;
    const json given = args("screen:0");
    const std::string none;
    auto starting = rt::spawn_with_future(wrap(handle, given, none, false, false));
    ASSERT_TRUE(hold->wait_reached());

    stop("quit");
    ASSERT_TRUE(hold->gate.try_send(1));
    ASSERT_EQ(starting.wait_for(60s), std::future_status::ready);
    const auto started = *starting.get();
    EXPECT_EQ(started ? std::string("live") : started.error(), "publish_failed: quitting");

    EXPECT_FALSE(live());
    ASSERT_EQ(access->client->rooms.size(), 1u);
    EXPECT_EQ(access->client->rooms[0]->closes.load(), 1);
    EXPECT_EQ(display->closed.load(), display->opened.load());
    EXPECT_TRUE(events->all().empty());
    EXPECT_EQ(indicator->refreshed.load(), 0);
    stop();
  }
};

TEST_F(ExitRace, HeldWhileJoiningItNeitherCapturesNorPublishes) {
  access->client->hold_connect = std::make_shared<Hold>();
  start_held_then_quit(access->client->hold_connect);
  EXPECT_EQ(access->client->rooms.at(0)->published.load(), 0);
  EXPECT_EQ(display->opened.load(), 0);
}

TEST_F(ExitRace, HeldWhileStartingItsCaptureItPublishesNothing) {
  display->hold_open = std::make_shared<Hold>();
  start_held_then_quit(display->hold_open);
  EXPECT_EQ(access->client->rooms.at(0)->published.load(), 0);
  EXPECT_EQ(display->opened.load(), 1);
}

// The track that got out while the exit stopped goes with the room; the share is not stored.
TEST_F(ExitRace, HeldWhilePublishingItLeavesInsteadOfStoring) {
  access->client->hold_publish = std::make_shared<Hold>();
  start_held_then_quit(access->client->hold_publish);
  EXPECT_EQ(access->client->rooms.at(0)->published.load(), 1);
  EXPECT_EQ(display->opened.load(), 1);
}

}  // namespace
}  // namespace palvorn::testing
