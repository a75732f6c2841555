#include <gtest/gtest.h>

#include "hooks/page_load.hpp"

using palvorn::page_replaced;
using palvorn::WebErrorDomain;
using palvorn::WebLoadStatus;

// Only loads that replaced the page stop a share: refused navigations and downloads end
// cancelled and leave the page (and the share) as they were.
TEST(PageReplaced, OnlyFinishedOrFailedLoadsCount) {
  struct Case {
    WebLoadStatus status;
    WebErrorDomain domain;
    int code;
    bool replaced;
  };
  const Case cases[] = {
      {WebLoadStatus::started, WebErrorDomain::none, 0, false},
      {WebLoadStatus::stopped, WebErrorDomain::none, 0, false},
      {WebLoadStatus::failed, WebErrorDomain::internal, -3, false},  // refused or turned download
      {WebLoadStatus::succeeded, WebErrorDomain::none, 0, true},
      {WebLoadStatus::succeeded, WebErrorDomain::http_status, 404, true},
      {WebLoadStatus::failed, WebErrorDomain::connection, -102, true},
      {WebLoadStatus::failed, WebErrorDomain::http_status, 503, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_replaced(c.status, c.domain, c.code), c.replaced)
        << static_cast<int>(c.status) << " " << c.code;
}
