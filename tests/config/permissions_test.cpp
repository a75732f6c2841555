/*
 * Checks who may call which command. A permission id allows or denies one command, a grant ties a
 * list of ids to windows and to page origins, and a PermissionTable answers check(command, window,
 * url) from the grants it holds. The tests start from the built-in table, then add grants to see
 * what they open, what they leave shut, and that a refused grant leaves no trace. Most of the
 * cases are near misses that differ from an accepted call in one part.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace palvorn {
namespace {

TEST(PermissionCatalogue, AllowAndDenyForEachCommand) {
  const auto& catalogue = permission_catalogue();
  std::set<std::string> ids;
  for (const Permission& p : catalogue) ids.insert(p.id);
  // The set drops repeats, so equal sizes mean that no id occurs twice in the catalogue.
  EXPECT_EQ(ids.size(), catalogue.size());
  for (std::string_view command : kCommandNames) {
    EXPECT_TRUE(ids.count(permission_id(command, true))) << command;
    EXPECT_TRUE(ids.count(permission_id(command, false))) << command;
  }
  // Both ids of each command were found above, so this count leaves no room for an id that belongs
  // to no command: 17 commands give exactly 34.
  EXPECT_EQ(ids.size(), 2 * kCommandNames.size());
  // The id is the prefix plus the command name with its underscores turned into hyphens.
  EXPECT_EQ(permission_id("set_minimize_to_tray", true), "allow-set-minimize-to-tray");
  EXPECT_EQ(permission_id("share_start", false), "deny-share-start");
}

struct CheckCase {
  const char* command;
  const char* window;
  const char* url;
  bool accepted;
};

// Uses EXPECT, so one wrong case does not hide the ones after it; the message names the call
// because the failing line is the same for all of them.
void expect_checks(const PermissionTable& table, const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases)
    EXPECT_EQ(table.check(c.command, c.window, c.url), c.accepted)
        << c.command << " " << c.window << " " << c.url;
}

TEST(PermissionCheck, BuiltInGrants) {
  const PermissionTable table = PermissionTable::built_in();
  // No command is special: each works from the local page and from both site origins, and each is
  // refused to another window even when the page itself is accepted.
  for (std::string_view command : kCommandNames) {
    const std::string name(command);
    EXPECT_TRUE(table.check(name, "main", "palvorn://localhost/index.html#to=x")) << name;
    EXPECT_TRUE(table.check(name, "main", "https://palvorn.app/channels/@me")) << name;
    EXPECT_TRUE(table.check(name, "main", "https://staging.palvorn.app/channels/@me")) << name;
    EXPECT_FALSE(table.check(name, "settings", "https://palvorn.app/channels/@me")) << name;
  }
  // The origin has to match in scheme, host and port, with the URL normalised first: port 443 is
  // the https default and host case is ignored, so both spellings pass, while port 8443, plain
  // http or a further subdomain do not. An accepted origin inside a longer host name or after a
  // '#' counts for nothing. Window and command names are compared exactly, so "Main" and
  // "Share_Start" fail.
  expect_checks(table, {
                           {"window_control", "main", "palvorn://localhost/index.html", true},
                           // The http form of the local host is a loopback server, not the shell.
                           {"window_control", "main", "http://palvorn.localhost/index.html", false},
                           {"share_start", "main", "https://palvorn.localhost/", false},
                           {"share_start", "main", "https://palvorn.app:443/x?y=1#z", true},
                           {"share_start", "main", "https://PALVORN.app/", true},
                           {"share_start", "main", "http://palvorn.app/channels/@me", false},
                           {"share_start", "main", "https://palvorn.app:8443/channels/@me", false},
                           {"share_start", "main", "https://www.palvorn.app/channels/@me", false},
                           {"share_start", "main", "https://app.staging.palvorn.app/", false},
                           {"share_start", "main", "https://palvorn.app.evil.example/", false},
                           {"share_start", "main", "wss://palvorn.app/", false},
                           {"share_start", "main", "https://evil.example/#https://palvorn.app/", false},
                           {"window_control", "Main", "palvorn://localhost/index.html", false},
                           {"window_control", "", "palvorn://localhost/index.html", false},
                           {"window_control", "main", "palvorn://localhost:8080/", false},
                           {"window_control", "main", "palvorn://evil/", false},
                           {"window_control", "main", "http://palvorn.localhost:8080/", false},
                           {"window_control", "main", "ws://palvorn.localhost/", false},
                           {"window_control", "main", "file:///index.html", false},
                           {"window_control", "main", "not a url", false},
                           {"window_control", "main", "", false},
                           // Names that are not one of the seventeen, even from the loading page.
                           {"plugin:window-state|save_window_state", "main", "palvorn://localhost/", false},
                           {"plugin:updater|check", "main", "https://palvorn.app/", false},
                           {"Share_Start", "main", "https://palvorn.app/", false},
                           {"share-start", "main", "https://palvorn.app/", false},
                           {"", "main", "palvorn://localhost/", false},
                       });
}

TEST(PermissionCheck, RuntimeGrantForProductionAndForALocalSite) {
  const std::vector<std::string> expected_permissions = {
      "allow-desktop-state",     "allow-set-minimize-to-tray", "allow-set-autostart",
      "allow-check-for-updates", "allow-restart-to-update",    "allow-set-unread",
      "allow-set-push-to-talk",  "allow-show-notification",    "allow-share-sources",
      "allow-share-start",       "allow-share-switch",         "allow-share-stop",
      "allow-window-control",    "allow-app-reload",           "allow-app-zoom",
      "allow-open-devtools",     "allow-reveal-download",
  };

  // With the production site the remote list holds just the staging origin, and the identifier
  // tells this grant from an override.
  const Grant production = runtime_grant("https://palvorn.app");
  EXPECT_EQ(production.identifier, "fallback");
  EXPECT_EQ(production.description, "");
  EXPECT_EQ(production.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(production.local);
  EXPECT_EQ(production.remote_patterns, std::vector<std::string>{"https://staging.palvorn.app/*"});
  EXPECT_EQ(production.permissions, expected_permissions);

  const Grant local = runtime_grant("http://localhost:3000/some/path");
  EXPECT_EQ(local.identifier, "site-override");
  EXPECT_EQ(local.remote_patterns, std::vector<std::string>{"http://localhost:3000/*"});
  EXPECT_EQ(local.permissions, expected_permissions);

  PermissionTable table = PermissionTable::built_in();
  // Shows that the built-in table refuses this page, so the acceptance below can come only from
  // the added grant.
  ASSERT_FALSE(table.check("share_start", "main", "http://localhost:3000/channels/@me"));
  ASSERT_TRUE(table.add_grant(local));
  expect_checks(table,
                {
                    {"share_start", "main", "http://localhost:3000/channels/@me", true},
                    {"app_zoom", "main", "http://localhost:3000/", true},
                    {"share_start", "other", "http://localhost:3000/channels/@me", false},
                    {"share_start", "main", "http://localhost:3001/channels/@me", false},
                    {"share_start", "main", "https://localhost:3000/channels/@me", false},
                    {"share_start", "main", "http://127.0.0.1:3000/channels/@me", false},
                    {"share_start", "main", "https://palvorn.app/", true},  // built-in grants still apply
                    {"window_control", "main", "palvorn://localhost/", true},
                });
}

TEST(PermissionCheck, GrantsThatDoNotResolveAddNothing) {
  PermissionTable table = PermissionTable::built_in();
  Grant grant = runtime_grant("http://localhost:3000");
  // A single unknown id spoils the whole grant, although the 17 before it are valid.
  grant.permissions.push_back("allow-plugin-thing");
  auto added = table.add_grant(grant);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("allow-plugin-thing"), std::string::npos);
  // The refusal must come before anything is stored; a grant added in part would let this call
  // through.
  EXPECT_FALSE(table.check("share_start", "main", "http://localhost:3000/"));

  for (const char* pattern : {"http://localhost:3000", "http://localhost:3000/app/*", "not a pattern/*",
                              "palvorn://localhost/*", "http://user@localhost:3000/*"}) {
    // Built afresh on each turn, so the pattern is the one thing wrong with it.
    Grant bad = runtime_grant("http://localhost:3000");
    bad.remote_patterns = {pattern};
    EXPECT_FALSE(table.add_grant(bad)) << pattern;
  }
  // Asked once more after the loop, since several of the refused patterns name this very origin.
  EXPECT_FALSE(table.check("share_start", "main", "http://localhost:3000/"));
}

TEST(PermissionCheck, ADenialOverridesAnAllowance) {
  PermissionTable table = PermissionTable::built_in();
  // Fields in order: identifier, description, windows, local, remote patterns, permissions.
  ASSERT_TRUE(table.add_grant(
      Grant{"no-share", "", {"main"}, false, {"https://palvorn.app/*"}, {"deny-share-start"}}));
  // The built-in grants still allow this call, yet the denial wins. It reaches no further than its
  // own origin and command, as the next two checks show.
  EXPECT_FALSE(table.check("share_start", "main", "https://palvorn.app/channels/@me"));
  EXPECT_TRUE(table.check("share_start", "main", "https://staging.palvorn.app/channels/@me"));
  EXPECT_TRUE(table.check("share_stop", "main", "https://palvorn.app/channels/@me"));
}

}  // namespace
}  // namespace palvorn
