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

#include "runtime/runtime.hpp"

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
  auto gave_up = rt::spawn_with_future(
      [](Ffi* ffi, std::string url, std::shared_ptr<void> keep) -> rt::Task<bool> {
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

}  // namespace
}  // namespace palvorn::room::detail
