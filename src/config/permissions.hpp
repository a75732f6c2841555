#pragma once
// Which page may call which command. Pages reach native code only through the seventeen commands;
// a call is accepted when a grant for its command covers the calling window and page.
//
//   PermissionTable table = PermissionTable::built_in();
//   table.add_grant(runtime_grant());           // once, at setup, before any page can call
//   table.check("share_start", "main", url);    // for every invoke, before the dispatcher
//
// The table is not locked: add grants before checks can run concurrently; checks alone are
// safe from any thread.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

// The seventeen commands a page can call, in catalogue (alphabetical) order.
inline constexpr std::array<std::string_view, 17> kCommandNames = {
    "app_reload",        "app_zoom",        "check_for_updates", "desktop_state",        "open_devtools",
    "restart_to_update", "reveal_download", "set_autostart",     "set_minimize_to_tray", "set_push_to_talk",
    "set_unread",        "share_sources",   "share_start",       "share_stop",           "share_switch",
    "show_notification", "window_control",
};

// One catalogue entry: "allow-" or "deny-" followed by the command name with '_' written as '-'.
struct Permission {
  std::string id;
  std::string command;
  bool allow = true;
};

// The 34 permissions, "allow-" then "deny-" for each command in kCommandNames order.
const std::vector<Permission>& permission_catalogue();

// "allow-share-start" for ("share_start", true).
std::string permission_id(std::string_view command, bool allow);

// A grant of catalogue permissions to windows and pages.
struct Grant {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;          // window labels, matched exactly
  bool local = false;                        // covers the shell's local pages
  std::vector<std::string> remote_patterns;  // "<scheme>://<host>[:<port>]/*"
  std::vector<std::string> permissions;      // catalogue ids
};

// The run-time grant of the setup step for a site base URL: "fallback" over the backup site in the
// production case, else "site-override" over the site's own origin; the seventeen allow permissions.
Grant runtime_grant(std::string_view site);
Grant runtime_grant();  // for this build's site

class PermissionTable {
 public:
  // The catalogue and the built-in grants: for every command, window "main" from the local pages,
  // the production site and the backup site (https, default port, any path).
  static PermissionTable built_in();

  // Resolves `grant` against the catalogue and adds it. Fails, adding nothing, when it names a
  // permission the catalogue lacks or a pattern that is not "<origin>/*".
  Result<void> add_grant(const Grant& grant);

  // Whether a page at `page_url` in the window `window_label` may call `command`. Unknown command
  // names, unparsable URLs and anything no grant covers are refused.
  bool check(std::string_view command, std::string_view window_label, std::string_view page_url) const;

 private:
  struct Access {
    std::vector<std::string> windows;
    bool local = false;
    std::optional<std::string> scheme;  // remote pattern: scheme, host and port (or its default)
    std::string host;
    std::optional<uint16_t> port;
    bool allow = true;
  };
  std::map<std::string, std::vector<Access>, std::less<>> by_command_;
};

}  // namespace palvorn
