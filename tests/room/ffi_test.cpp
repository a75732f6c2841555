// The pieces of the library glue that need no server: log redaction and handle collection.
#include "room/ffi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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
