// The pieces of the library glue that need no server: log redaction and handle collection.
#include "room/ffi.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "room/livekit.hpp"
#include "runtime/runtime.hpp"
#include "stand_in.hpp"

namespace palvorn::room::detail {
namespace {

TEST(RoomLogRedaction, CutsQueriesAndBearerTokens) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : {
           Case{"connecting to wss://h.example/rtc/v1?join_request=abc&x=1 now",
                "connecting to wss://h.example/rtc/v1?… now"},
           Case{"header Authorization: Bearer eyJ.abc.def sent", "header Authorization: Bearer … sent"},
           Case{"url \"wss://h/rtc?access_token=zz\"", "url \"wss://h/rtc?…\""},
           Case{"validate token=secret&x", "validate token=…&x"},
           Case{"plain line", "plain line"},
       }) {
    EXPECT_EQ(redact_log_text(c.in), c.out);
  }
}

TEST(RoomOwnedHandles, FoundAtEveryDepthOfAnEvent) {
  pb::FfiEvent ev;
  auto* result = ev.mutable_connect()->mutable_result();
  result->mutable_room()->mutable_handle()->set_id(11);
  result->mutable_local_participant()->mutable_handle()->set_id(12);
  auto* other = result->add_participants();
  other->mutable_participant()->mutable_handle()->set_id(13);
  other->add_publications()->mutable_handle()->set_id(14);
  other->add_publications()->mutable_handle()->set_id(15);
  std::vector<std::uint64_t> ids;
  collect_owned_handles(ev, ids);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace palvorn::room::detail

namespace palvorn::room::detail {
namespace {

TEST(RoomLibraryLookup, SearchesOnlyBesideTheProgram) {
  EXPECT_EQ(room_library_dirs("/opt/palvorn/bin/palvorn"),
            (std::vector<std::filesystem::path>{"/opt/palvorn/bin/lib/palvorn", "/opt/palvorn/lib/palvorn"}));
}

TEST(RoomLibraryLookup, NamesEveryPlaceWhenMissingAndFindsItWhenPresent) {
  const auto base =
      std::filesystem::temp_directory_path() / ("palvorn-room-lookup-" + std::to_string(getpid()));
  std::filesystem::create_directories(base / "a");
  std::filesystem::create_directories(base / "b");
  auto missing = find_room_library({base / "a", base / "b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "room library not found: " + (base / "a" / kLibraryFile).string() + ", " +
                                 (base / "b" / kLibraryFile).string());
  std::ofstream(base / "b" / kLibraryFile) << "x";
  auto found = find_room_library({base / "a", base / "b"});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found.value(), base / "b");
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace palvorn::room::detail

namespace palvorn::room::detail {
namespace {

using namespace std::chrono_literals;

// A caller that gives up on a request (a time-out, a dropped task) must not free what the
// library may still read for it: that memory goes only when the library answers.
TEST(RoomAbandonedRequest, KeepsItsMemoryUntilTheLibraryAnswers) {
  // A listener that never accepts: the join hangs until the listener goes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto ffi = Ffi::instance();
  ASSERT_TRUE(ffi) << ffi.error();
  auto kept = std::make_shared<std::vector<std::int16_t>>(480);
  std::weak_ptr<std::vector<std::int16_t>> watch = kept;
  auto gave_up =
      rt::spawn_with_future([](Ffi* ffi, std::string url, std::shared_ptr<void> keep) -> rt::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto fill = [&](pb::FfiRequest& req, std::uint64_t id) {
          auto* c = req.mutable_connect();
          c->set_url(url);
          c->set_token("t");
          c->set_request_async_id(id);
          c->mutable_options();
        };
        auto first = co_await (ffi->call(fill, std::move(keep)) || rt::sleep_for(300ms));
        co_return first.index() == 1;
      }(ffi.value(), url, std::move(kept)));
  ASSERT_EQ(gave_up.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(gave_up.get()) << "the join answered before the caller gave up";
  EXPECT_FALSE(watch.expired()) << "freed while the library still has the request";

  close(listener);  // the join now fails, and its answer releases the memory
  for (int i = 0; i < 600 && !watch.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(watch.expired()) << "kept after the answer";
}

// The same for a thread that waits for its answer itself (the sound thread's pushes): a stop
// ends the wait within a slice, and the memory stays until the library answers.
TEST(RoomAbandonedRequest, AThreadWaitingEndsOnItsStopAndTheMemoryWaitsForTheAnswer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto ffi = Ffi::instance();
  ASSERT_TRUE(ffi) << ffi.error();
  auto kept = std::make_shared<std::vector<std::int16_t>>(480);
  std::weak_ptr<std::vector<std::int16_t>> watch = kept;
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&, keep = std::move(kept)]() mutable {
    auto fill = [&](pb::FfiRequest& req, std::uint64_t id) {
      auto* c = req.mutable_connect();
      c->set_url(url);
      c->set_token("t");
      c->set_request_async_id(id);
      c->mutable_options();
    };
    return ffi.value()->call_blocking(fill, std::move(keep), stop, 50ms).has_value();
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the join answered at once";
  const auto stopped = std::chrono::steady_clock::now();
  stop = true;
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_FALSE(waiting.get()) << "an answer came instead of the stop";
  EXPECT_FALSE(watch.expired()) << "freed while the library still has the request";

  close(listener);
  for (int i = 0; i < 600 && !watch.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(watch.expired()) << "kept after the answer";
}

}  // namespace
}  // namespace palvorn::room::detail

namespace palvorn::room::detail {

// Reaches into the library glue to watch which waiter an answer is routed to.
struct FfiTestProbe {
  using SlotPtr = std::shared_ptr<Ffi::Slot>;
  static std::uint64_t next_id(Ffi& f) {
    std::lock_guard lock(f.mu_);
    return f.last_async_id_ + 1;
  }
  static SlotPtr expect(Ffi& f, std::uint64_t id, std::shared_ptr<void> keep = {}) {
    return f.expect(id, std::move(keep));
  }
  static EventPtr delivered(Ffi::Slot& s) {
    std::lock_guard lock(s.mu);
    return s.delivered;
  }
  // As the library calls us: one encoded event.
  static void deliver(Ffi& f, const pb::FfiEvent& ev) {
    const std::string bytes = ev.SerializeAsString();
    f.dispatch(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  static void attach(Ffi& f, std::uint64_t room, RoomEvents events) {
    f.attach_room(room, std::move(events));
  }
  static void forget(Ffi& f, std::uint64_t id, const SlotPtr& s, bool sent = false) {
    f.abandon(id, s, sent);
  }
};

namespace {

using namespace std::chrono_literals;

template <class T>
std::optional<T> run(rt::Task<T> task, std::chrono::milliseconds within) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto fut = rt::spawn_with_future(wrapped(std::move(task)));
  if (fut.wait_for(within) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// The deadlines below only bound a hang: a join and a leave on loopback answer within a second
// or two, also on a busy two-core machine (the media tests never run side by side).
std::optional<Connection> join(test::StandIn& server) {
  auto c = livekit_client();
  if (!c) {
    ADD_FAILURE() << c.error();
    return std::nullopt;
  }
  // Named copies: coroutine arguments never come from temporaries (GCC 12).
  std::string url = server.url(), token = server.token();
  RoomOptions options;
  auto res = run(c.value()->connect(url, token, options), 20s);
  if (!res || !res->ok()) {
    ADD_FAILURE() << "connect: " << (res ? res->error() : "no answer in time");
    return std::nullopt;
  }
  return std::move(res->value());
}

// The leave sent for a room released without close() is answered by the library under the async
// id the request carried. Ours must be set: otherwise the library picks one from its own counter,
// and the answer lands with whichever of our waiters happens to hold that number.
TEST(RoomAsyncIds, LeaveOfAReleasedRoomIsAnsweredUnderAnIdOfOurs) {
  test::StandIn server;
  ASSERT_TRUE(server.started());
  auto conn = join(server);
  ASSERT_TRUE(conn);
  auto ffi = Ffi::instance().value();

  // How far the library's own numbering has come: the id of a handle it makes now.
  pb::FfiRequest req;
  auto* n = req.mutable_new_video_source();
  n->set_type(pb::VIDEO_SOURCE_NATIVE);
  n->mutable_resolution()->set_width(16);
  n->mutable_resolution()->set_height(16);
  auto made = ffi->request(req);
  ASSERT_TRUE(made) << made.error();
  Handle source(made.value().new_video_source().source().handle().id());
  const std::uint64_t library_next = source.id() + 1;
  const std::uint64_t ours = FfiTestProbe::next_id(*ffi);
  ASSERT_LT(ours, library_next);

  // Waiters on our next id, on every id of ours already used, and on the ids the library would
  // hand out next.
  auto our_slot = FfiTestProbe::expect(*ffi, ours);
  std::vector<std::pair<std::uint64_t, FfiTestProbe::SlotPtr>> others;
  for (std::uint64_t id = 1; id < ours; ++id) others.emplace_back(id, FfiTestProbe::expect(*ffi, id));
  for (std::uint64_t id = library_next; id < library_next + 256; ++id)
    others.emplace_back(id, FfiTestProbe::expect(*ffi, id));

  conn->room.reset();  // left without waiting
  EXPECT_TRUE(server.wait_for_event("client_leave", 10s));
  for (int i = 0; i < 200 && !FfiTestProbe::delivered(*our_slot); ++i) std::this_thread::sleep_for(50ms);
  auto answer = FfiTestProbe::delivered(*our_slot);
  EXPECT_TRUE(answer && answer->has_disconnect()) << "the leave was not answered under our id";
  for (auto& [id, slot] : others) {
    auto got = FfiTestProbe::delivered(*slot);
    EXPECT_FALSE(got) << "async id " << id << " received " << got->DebugString();
  }
  FfiTestProbe::forget(*ffi, ours, our_slot);
  for (auto& [id, slot] : others) FfiTestProbe::forget(*ffi, id, slot);
}

// The library reports a panic (for instance "timed out waiting for ReadyForRoomEventRequest"
// when a joined room is never declared ready) without saying which request it ended. Fed in
// through the same entry point the library calls: every wait fails, every open room's event
// stream ends, and memory a pending request handed over stays until an answer for it comes.
TEST(RoomLibraryPanic, FailsWaitsEndsRoomsAndKeepsWhatTheLibraryMayStillRead) {
  auto ffi = Ffi::instance().value();
  // Ids and a room handle the library never hands out itself.
  constexpr std::uint64_t kInFlight = std::uint64_t{1} << 62, kRoom = (std::uint64_t{1} << 62) + 1;
  std::shared_ptr<void> kept = std::make_shared<std::vector<std::int16_t>>(480);
  std::weak_ptr<void> watch = kept;
  auto slot = FfiTestProbe::expect(*ffi, kInFlight, kept);
  kept.reset();
  auto events = std::make_shared<RoomEventStream>();
  FfiTestProbe::attach(*ffi, kRoom, events);

  pb::FfiEvent panic;
  panic.mutable_panic()->set_message("invalid request: timed out waiting for ReadyForRoomEventRequest");
  FfiTestProbe::deliver(*ffi, panic);

  // Each wait below is for something the panic already did; a few seconds only bound a hang.
  auto woke = run(
      [](FfiTestProbe::SlotPtr s) -> rt::Task<bool> { co_return !(co_await s->waiter.receive()); }(slot), 5s);
  ASSERT_TRUE(woke) << "the wait was not ended";
  EXPECT_TRUE(*woke) << "the wait got an answer instead of failing";
  auto ended = run([](RoomEvents ev) -> rt::Task<bool> { co_return !(co_await ev->next()); }(events), 5s);
  EXPECT_TRUE(ended && *ended) << "the room's event stream did not end";
  EXPECT_FALSE(watch.expired()) << "freed while the library may still read it";

  // The waiter is gone; the library's answer, when it comes, frees the memory.
  FfiTestProbe::forget(*ffi, kInFlight, slot, /*sent=*/true);
  EXPECT_FALSE(watch.expired());
  pb::FfiEvent answer;
  answer.mutable_capture_audio_frame()->set_async_id(kInFlight);
  FfiTestProbe::deliver(*ffi, answer);
  for (int i = 0; i < 100 && !watch.expired(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(watch.expired()) << "kept after the answer";
}

}  // namespace
}  // namespace palvorn::room::detail
