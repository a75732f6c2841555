// Built twice: once with the build's own site and once as a variant for a local site.
#include <gtest/gtest.h>

#include "config/permissions.hpp"
#include "site/url_rules.hpp"

namespace palvorn {
namespace {

TEST(PALVORN_SITE_SUITE, TheBuildsSiteDrivesTheRules) {
  const std::string expected = PALVORN_EXPECTED_SITE;
  EXPECT_EQ(velmora_url(), expected);
  const Url app = app_url();
  EXPECT_EQ(app.href(), Url::parse(expected)->href());
  EXPECT_EQ(start_url().href(), app.origin() + "/channels/@me");

  const bool production = app.origin() == "https://palvorn.app";
  EXPECT_EQ(is_production_site(), production);
  EXPECT_TRUE(is_app_page(start_url()));
  EXPECT_EQ(runtime_grant().identifier, production ? "fallback" : "site-override");

  PermissionTable table = PermissionTable::built_in();
  ASSERT_TRUE(table.add_grant(runtime_grant()));
  EXPECT_TRUE(table.check("share_start", "main", start_url().href()));
}

}  // namespace
}  // namespace palvorn
