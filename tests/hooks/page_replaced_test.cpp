#include <gtest/gtest.h>

#include "hooks/page_load.hpp"

using palvorn::replaced_by_failed_load;
using palvorn::WebErrorDomain;
using palvorn::WebLoadStatus;

// A load report stops a share only when the load failed outright: a page that loads has already
// been reported by its own document at its commit (its load may end much later, or never), and
// refused navigations and downloads end cancelled or stopped, with the page left as it was.
TEST(PageReplaced, OnlyLoadsThatFailedOutrightCount) {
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
      {WebLoadStatus::succeeded, WebErrorDomain::none, 0, false},
      {WebLoadStatus::succeeded, WebErrorDomain::http_status, 404, false},
      {WebLoadStatus::failed, WebErrorDomain::connection, -102, true},
      {WebLoadStatus::failed, WebErrorDomain::http_status, 503, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replaced_by_failed_load(c.status, c.domain, c.code), c.replaced)
        << static_cast<int>(c.status) << " " << c.code;
}

