/*
 * Checks that storing pid 0, which stands for an unknown process, leaves an earlier pid such as
 * 4242 in place.
 */
#include "core/webview_process.hpp"

#include <gtest/gtest.h>

namespace palvorn {
namespace {

TEST(WebViewProcess, AnUnknownPidNeverReplacesAKnownOne) {
  WebViewProcess process;
  process.store_webview_browser_pid(0);
  EXPECT_EQ(process.webview_browser_pid(), 0u);
  process.store_webview_browser_pid(4242);
  process.store_webview_browser_pid(0);
  EXPECT_EQ(process.webview_browser_pid(), 4242u);
}

}  // namespace
}  // namespace palvorn
