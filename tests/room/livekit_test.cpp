// The LiveKit room client against the stand-in server: a real WebRTC peer on loopback.
#include "room/livekit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "stand_in.hpp"

namespace palvorn::room {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<RoomClient> client() {
  auto c = livekit_client();
  if (!c) ADD_FAILURE() << c.error();
  return c ? c.value() : nullptr;
}

// Runs a task on the runtime with a deadline, so no test can hang on the library. The default
// only bounds a hang: every call here answers within a second or two on loopback, also on a
// busy two-core machine, and the media tests never run side by side (CTest lock "media").
template <class T>
std::optional<T> run(rt::Task<T> task, std::chrono::milliseconds within = 20s) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto fut = rt::spawn_with_future(wrapped(std::move(task)));
  if (fut.wait_for(within) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// What waiting on the event stream gave: an event, the end of the stream, or nothing in time.
struct Next {
  bool timed_out = false;
  std::optional<RoomEvent> event;  // empty (without a time-out) = the stream ended
};

Next next_event(const RoomEvents& events, std::chrono::milliseconds within) {
  auto got =
      run([](RoomEvents ev) -> rt::Task<std::optional<RoomEvent>> { co_return co_await ev->next(); }(events),
          within);
  if (!got) return Next{true, std::nullopt};
  return Next{false, std::move(*got)};
}

TEST(LiveKitRoom, RefusedTokenAnswersTheLibraryError) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto res = run(c->connect(server.url(), server.bad_token(), RoomOptions{}));
  ASSERT_TRUE(res) << "connect did not finish";
  ASSERT_FALSE(res->ok());
  // The library's own text, passed through (the share prefixes it).
  EXPECT_EQ(res->error().rfind("engine: signal failure: ", 0), 0u) << res->error();
  EXPECT_NE(res->error().find("401 Unauthorized"), std::string::npos) << res->error();
  EXPECT_FALSE(server.wait_for_event("joined", 500ms));
}

TEST(LiveKitRoom, ClosedPortAnswersAnError) {
  auto c = client();
  ASSERT_TRUE(c);
  auto res = run(c->connect("ws://127.0.0.1:1", "x.y.z", RoomOptions{}));
  ASSERT_TRUE(res) << "connect did not finish";
  ASSERT_FALSE(res->ok());
  EXPECT_NE(res->error().find("engine: signal failure"), std::string::npos) << res->error();
}

std::optional<Connection> join(test::StandIn& server, RoomClient& c) {
  auto res = run(c.connect(server.url(), server.token(), RoomOptions{}));
  if (!res || !res->ok()) {
    ADD_FAILURE() << "connect: " << (res ? res->error() : "no answer in time");
    return std::nullopt;
  }
  if (!server.wait_for_event("joined", 30s)) ADD_FAILURE() << "the server saw no join";
  return std::move(res->value());
}

// Closes the room; false when the close did not finish in time.
bool close_room(const std::shared_ptr<Room>& room, std::chrono::milliseconds within = 10s) {
  return run(
             [](std::shared_ptr<Room> r) -> rt::Task<bool> {
               co_await r->close();
               co_return true;
             }(room),
             within)
      .has_value();
}

// A picture whose left half is one colour and right half another. Two halves show as well at
// 320x180 as at full HD, and the small size keeps the encode and the server's decode cheap on
// a two-core machine.
struct Picture {
  static constexpr std::uint32_t w = 320, h = 180;
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(w * h), u = std::vector<std::uint8_t>(w * h / 4),
                            v = std::vector<std::uint8_t>(w * h / 4);
  Picture(std::array<std::uint8_t, 3> left, std::array<std::uint8_t, 3> right) {
    for (std::uint32_t r = 0; r < h; ++r)
      for (std::uint32_t x = 0; x < w; ++x) y[r * w + x] = x < w / 2 ? left[0] : right[0];
    for (std::uint32_t r = 0; r < h / 2; ++r)
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        u[r * w / 2 + x] = x < w / 4 ? left[1] : right[1];
        v[r * w / 2 + x] = x < w / 4 ? left[2] : right[2];
      }
  }
  I420Frame frame(std::int64_t ts) const {
    return I420Frame{y.data(), u.data(), v.data(), w, w / 2, w / 2, w, h, ts};
  }
};

bool near(const json& px, std::array<std::uint8_t, 3> want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(px[i].get<int>() - want[i]) > tolerance) return false;
  return true;
}

TEST(LiveKitRoom, PublishedScreenArrivesWithItsPicture) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto conn = join(server, *c);
  ASSERT_TRUE(conn);

  auto source = c->create_video_source(Picture::w, Picture::h, true);
  ASSERT_TRUE(source) << source.error();
  auto track = c->create_video_track("screen", source.value());
  ASSERT_TRUE(track) << track.error();
  auto sid = run(conn->room->publish_video(track.value(), video_publish_options(30, false, 2000000)));
  ASSERT_TRUE(sid && sid->ok()) << (sid ? sid->error() : "publish did not finish");

  auto added = server.wait_for_event("add_track", 30s);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["name"], "screen");
  EXPECT_EQ((*added)["source"], "SCREEN_SHARE");
  EXPECT_EQ((*added)["width"], Picture::w);
  EXPECT_EQ((*added)["height"], Picture::h);
  EXPECT_EQ((*added)["sid"], sid->value());

  // Frames go on at 30 fps until the server's peer has decoded some, as a capture would keep
  // delivering them: the first the server can decode follows its subscription and a key frame,
  // which takes longer when the machine is busy, so a fixed burst could end before that.
  const std::array<std::uint8_t, 3> left{200, 60, 180}, right{40, 200, 90};
  const Picture pic(left, right);
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; !done.load(); ++i) {
      source.value()->push_i420(pic.frame(i * 33333));
      std::this_thread::sleep_until(start + (i + 1) * 33333us);
    }
  });
  // Decoded frames of the full size or a smaller simulcast layer of the same shape, with both
  // halves in their colours (within codec tolerance). The bound only stops a broken build from
  // hanging: a working one sees them within a few seconds even on two busy cores.
  auto good = server.wait_for(
      [&](const json& j) {
        return j.value("event", "") == "video_frame" && j["sid"] == sid->value() &&
               j["count"].get<int>() >= 5 && near(j["left"], left, 12) && near(j["right"], right, 12);
      },
      60s);
  done = true;
  pusher.join();
  ASSERT_TRUE(good) << "no decoded frame with the expected halves";
  const int w = (*good)["width"], h = (*good)["height"];
  EXPECT_EQ(w * 9, h * 16) << w << "x" << h;
  EXPECT_LE(w, static_cast<int>(Picture::w));
  EXPECT_GE(w, static_cast<int>(Picture::w / 4));

  EXPECT_TRUE(close_room(conn->room));
  EXPECT_TRUE(server.wait_for_event("client_leave", 30s));
}

// The library ends the process on a picture with a side of 2 or 3: such pictures are dropped on
// the way in, and pictures at the floor, alone or in a lower layer's size class, go through.
TEST(LiveKitRoom, PicturesBelowTheFloorNeverReachTheLibrary) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto conn = join(server, *c);
  ASSERT_TRUE(conn);
  // Large enough for the library to make a lower layer of half the size.
  auto source = c->create_video_source(1280, 720, true);
  ASSERT_TRUE(source) << source.error();
  auto track = c->create_video_track("screen", source.value());
  ASSERT_TRUE(track) << track.error();
  auto sid = run(conn->room->publish_video(track.value(), video_publish_options(30, true, 1000000)));
  ASSERT_TRUE(sid && sid->ok()) << (sid ? sid->error() : "publish did not finish");

  std::vector<std::uint8_t> plane(4096 * 64, 128);
  auto push = [&](std::uint32_t w, std::uint32_t h, std::int64_t ts) {
    source.value()->push_i420(I420Frame{plane.data(), plane.data(), plane.data(), w, (w + 1) / 2, (w + 1) / 2, w, h, ts});
  };
  const std::pair<std::uint32_t, std::uint32_t> tiny[] = {{1, 1}, {2, 2}, {3, 3}, {4, 2}, {2, 720}, {1280, 3}};
  std::int64_t ts = 0;
  for (int round = 0; round < 10; ++round)
    for (auto [w, h] : tiny) {
      push(w, h, ts += 33333);
      std::this_thread::sleep_for(10ms);
    }
  // Still alive; the floor's size and a long thin picture at the floor are decoded.
  const std::pair<std::uint32_t, std::uint32_t> floor_sizes[] = {{kMinVideoSide, kMinVideoSide},
                                                                  {4096, kMinVideoSide}};
  for (auto [w, h] : floor_sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::atomic<bool> done{false};
    std::thread pusher([&, w = w, h = h] {
      while (!done.load()) {
        push(w, h, ts += 33333);
        std::this_thread::sleep_for(33ms);
      }
    });
    auto decoded = server.wait_for(
        [&](const json& j) {
          if (j.value("event", "") != "video_frame" || j["sid"] != sid->value()) return false;
          // Either layer: the lower one keeps a side of 16 and halves the other.
          const auto dw = j["width"].get<std::uint32_t>();
          return j["height"].get<std::uint32_t>() == h && (dw == w || (w > 480 && dw == w / 2));
        },
        30s);
    done = true;
    pusher.join();
    EXPECT_TRUE(decoded) << "no decoded picture of the floor's size";
  }
  EXPECT_TRUE(close_room(conn->room));
}

TEST(LiveKitRoom, ToneIsHeardPacedAndUnpublished) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto conn = join(server, *c);
  ASSERT_TRUE(conn);

  auto source = c->create_audio_source(screen_audio_source_options());
  ASSERT_TRUE(source) << source.error();
  auto track = c->create_audio_track("screen-audio", source.value());
  ASSERT_TRUE(track) << track.error();
  auto sid = run(conn->room->publish_audio(track.value(), screen_audio_publish_options()));
  ASSERT_TRUE(sid && sid->ok()) << (sid ? sid->error() : "publish did not finish");
  auto added = server.wait_for_event("add_track", 30s);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["name"], "screen-audio");
  EXPECT_EQ((*added)["source"], "SCREEN_SHARE_AUDIO");
  EXPECT_EQ((*added)["disable_dtx"], true);
  EXPECT_EQ((*added)["sid"], sid->value());

  // 1.5 s of a 1 kHz tone in 10 ms frames, pushed the way the sound thread does: one push at
  // a time from a thread of its own, each waited for there. The 100 ms queue makes this run at
  // about real time. The stop flag only bounds a hang.
  std::atomic<bool> stop{false};
  auto pushing = std::async(std::launch::async, [&] {
    std::vector<std::int16_t> frame(960);
    int failed = 0;
    for (int f = 0, n = 0; f < 150; ++f) {
      for (int i = 0; i < 480; ++i, ++n) {
        const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000.0 * n / 48000.0));
        frame[2 * i] = frame[2 * i + 1] = s;
      }
      auto r = source.value()->push(frame.data(), 480, stop);
      if (!r || !r->ok()) ++failed;
    }
    return failed;
  });
  const auto start = std::chrono::steady_clock::now();
  if (pushing.wait_for(20s) != std::future_status::ready) stop = true;
  const int failed = pushing.get();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("push_ms_for_1500ms", static_cast<int>(elapsed.count()));
  EXPECT_FALSE(stop.load()) << "the pushes did not finish";
  EXPECT_EQ(failed, 0);
  // Paced, not swallowed: all but the queue's 100 ms had to be played out first.
  EXPECT_GE(elapsed.count(), 1100) << "pushes were not paced by the queue";

  auto heard = server.wait_for(
      [&](const json& j) {
        return j.value("event", "") == "audio" && j["sid"] == sid->value() &&
               std::abs(j["dominant_hz"].get<int>() - 1000) <= 50 && j["rms"].get<int>() > 1000;
      },
      10s);
  ASSERT_TRUE(heard) << "the server did not hear 1 kHz";
  EXPECT_EQ((*heard)["sample_rate"], 48000);

  auto unpublished = run(conn->room->unpublish(sid->value()));
  ASSERT_TRUE(unpublished && unpublished->ok()) << (unpublished ? unpublished->error() : "no answer in time");
  auto removed = server.wait_for(
      [&](const json& j) { return j.value("event", "") == "track_unpublished" && j["sid"] == sid->value(); },
      10s);
  EXPECT_TRUE(removed) << "the server did not see the track go";
  EXPECT_TRUE(close_room(conn->room));
}

TEST(LiveKitRoom, ServerLeaveDisconnectsAtOnce) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto conn = join(server, *c);
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  server.command({{"cmd", "leave"}});
  // At once means without trying to reconnect first; how many milliseconds that takes is the
  // machine's business, so it is recorded, not bounded.
  Next got;
  bool reconnecting = false;
  while ((got = next_event(conn->events, 30s)).event && got.event->kind != RoomEvent::Kind::disconnected) {
    reconnecting = reconnecting || got.event->kind == RoomEvent::Kind::reconnecting;
  }
  ASSERT_FALSE(got.timed_out) << "nothing arrived";
  ASSERT_TRUE(got.event) << "the stream ended without the disconnected event";
  RecordProperty("disconnect_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - start)
                                                       .count()));
  EXPECT_FALSE(reconnecting) << "the server's leave was taken for a lost connection";
  // The stream ends after the disconnect.
  auto after = next_event(conn->events, 30s);
  EXPECT_FALSE(after.timed_out);
  EXPECT_FALSE(after.event);
  EXPECT_TRUE(close_room(conn->room));
}

TEST(LiveKitRoom, DroppedConnectionWithRefusedReconnectEndsTheStream) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto conn = join(server, *c);
  ASSERT_TRUE(conn);
  server.command({{"cmd", "refuse_joins"}, {"on", true}});
  ASSERT_TRUE(server.wait_for_event("ack", 30s));
  server.command({{"cmd", "drop"}});
  // Reconnecting events may come first; then the disconnect, or the end of the stream.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = next_event(conn->events, 60s);
    if (got.timed_out) break;
    if (!got.event || got.event->kind == RoomEvent::Kind::disconnected) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended) << "neither a disconnect nor the end of the stream";
  EXPECT_TRUE(close_room(conn->room));
}

TEST(LiveKitRoom, AbandonedConnectLeavesTheRoomItJoined) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  // The caller gives up at once (as a share start whose task is dropped would); the join the
  // library completes afterwards must not leave a participant behind.
  auto gave_up = run([](std::shared_ptr<RoomClient> c, std::string url, std::string token) -> rt::Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (c->connect(url, token, RoomOptions{}) || rt::sleep_for(1ms));
    co_return first.index() == 1;
  }(c, server.url(), server.token()));
  ASSERT_TRUE(gave_up && *gave_up) << "the connect finished before the time-out";
  EXPECT_TRUE(server.wait_for_event("joined", 10s));
  EXPECT_TRUE(server.wait_for_event("client_leave", 10s)) << "the abandoned room was not left";
}

TEST(LiveKitRoom, RoomReleasedWithoutCloseIsLeft) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto c = client();
  ASSERT_TRUE(c);
  auto conn = join(server, *c);
  ASSERT_TRUE(conn);
  conn.reset();  // a session dropped in place: no close call
  EXPECT_TRUE(server.wait_for_event("client_leave", 10s));
}

TEST(LiveKitRoom, CloseFinishesQuicklyWhenTheServerIsGone) {
  auto c = client();
  ASSERT_TRUE(c);
  std::optional<Connection> conn;
  {
    test::StandIn server;
    ASSERT_TRUE(server.started());
    conn = join(server, *c);
    ASSERT_TRUE(conn);
  }  // the server process ends here
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(close_room(conn->room, 10s));
  RecordProperty("close_ms_without_server",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
}

}  // namespace
}  // namespace palvorn::room
