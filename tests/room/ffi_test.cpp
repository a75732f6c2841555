// The pieces of the library glue that need no server: log redaction and handle collection.
#include "room/ffi.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
