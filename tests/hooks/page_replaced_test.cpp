#include <gtest/gtest.h>

#include <string_view>

#include "hooks/page_load.hpp"

using palvorn::replaced_by_failed_load;
using palvorn::WebErrorDomain;
using palvorn::WebLoadStatus;

namespace {

constexpr std::string_view kShown = "https://palvorn.app/channels/@me";

struct Case {
  WebLoadStatus status;
  WebErrorDomain domain;
  int code;
  std::string_view target;
  std::string_view shown;
  bool replaced;
};

void check(const Case& c) {
  EXPECT_EQ(replaced_by_failed_load(c.status, c.domain, c.code, c.target, c.shown), c.replaced)
      << static_cast<int>(c.status) << " " << c.code << " " << c.target << " over " << c.shown;
}

}  // namespace

// A load report stops a share only when the shown document goes for a load that failed (the
// window then shows the offline page): a page that loads has already been reported by its own
// document at its commit (its load may end much later, or never), and refused navigations and
// downloads end cancelled or stopped, with the page left as it was.
TEST(PageReplaced, OnlyFailuresThatLeaveThePageCount) {
  const Case cases[] = {
      {WebLoadStatus::started, WebErrorDomain::none, 0, kShown, kShown, false},
      {WebLoadStatus::stopped, WebErrorDomain::none, 0, kShown, kShown, false},
      {WebLoadStatus::failed, WebErrorDomain::internal, -3, kShown, kShown,
       false},  // refused or turned download
      {WebLoadStatus::succeeded, WebErrorDomain::none, 0, kShown, kShown, false},
      {WebLoadStatus::succeeded, WebErrorDomain::http_status, 404, kShown, kShown, false},
      {WebLoadStatus::failed, WebErrorDomain::http_status, 404, kShown, kShown,
       false},  // the site's 404 page
      // A reload of the shown page that fails: the offline page replaces it.
      {WebLoadStatus::failed, WebErrorDomain::connection, -102, kShown, kShown, true},
      {WebLoadStatus::failed, WebErrorDomain::http_status, 503, kShown, kShown, true},
      {WebLoadStatus::failed, WebErrorDomain::dns, -105, kShown, kShown, true},
      // Nothing on screen that is the app's: a foreign page or none at all.
      {WebLoadStatus::failed, WebErrorDomain::connection, -101, "https://palvorn.app/channels/1",
       "https://other.example/", true},
      {WebLoadStatus::failed, WebErrorDomain::connection, -102, kShown, "", true},
  };
  for (const auto& c : cases) check(c);
}

// A failure that leaves the shown document in place ends nothing it runs.
TEST(PageReplaced, FailuresThatKeepThePageKeepIt) {
  const Case cases[] = {
      // A link from an app page that breaks before any document arrives: the page stays.
      {WebLoadStatus::failed, WebErrorDomain::connection, -101, "https://palvorn.app/files/reset", kShown,
       false},
      {WebLoadStatus::failed, WebErrorDomain::connection, -100, "https://palvorn.app/channels/2", kShown,
       false},
      {WebLoadStatus::failed, WebErrorDomain::http_status, 502, "https://palvorn.app/files/x", kShown, false},
      {WebLoadStatus::failed, WebErrorDomain::internal, -301, "file:///etc/hostname", kShown, false},
      {WebLoadStatus::failed, WebErrorDomain::connection, -101, "not a url", kShown, false},
      // Failures the failure rule does not count: an abort, a request for credentials.
      {WebLoadStatus::failed, WebErrorDomain::connection, -103, kShown, kShown, false},
      {WebLoadStatus::failed, WebErrorDomain::connection, -338, kShown, kShown, false},
      {WebLoadStatus::failed, WebErrorDomain::connection, -127, kShown, kShown, false},
      // The loading page is never replaced by itself.
      {WebLoadStatus::failed, WebErrorDomain::connection, -102, "palvorn://localhost/index.html#to=x",
       "palvorn://localhost/index.html#to=x", false},
  };
  for (const auto& c : cases) check(c);
}
