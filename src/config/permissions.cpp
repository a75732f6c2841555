#include "config/permissions.hpp"

#include <algorithm>

#include "site/url_rules.hpp"
#include "url/url.hpp"

namespace palvorn {

namespace {

// The setup step's order, which is how the run-time grant lists its permissions.
constexpr std::array<std::string_view, 17> kRuntimeGrantCommands = {
    "desktop_state", "set_minimize_to_tray", "set_autostart",     "check_for_updates", "restart_to_update",
    "set_unread",    "set_push_to_talk",     "show_notification", "share_sources",     "share_start",
    "share_switch",  "share_stop",           "window_control",    "app_reload",        "app_zoom",
    "open_devtools", "reveal_download",
};

constexpr std::string_view kMainWindow = "main";

// The shell's local origin as this shell serves it: the custom scheme only. The http form names
// no server of ours here: the web engine sends *.localhost to the loopback interface, so whatever
// listens there would otherwise be handed every command.
bool is_local_origin(const Url& url) {
  return url.scheme() == kLocalScheme && url.host() == kLocalSchemeHost && !url.port();
}

}  // namespace

std::string permission_id(std::string_view command, bool allow) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

const std::vector<Permission>& permission_catalogue() {
  static const std::vector<Permission> catalogue = [] {
    std::vector<Permission> out;
    for (bool allow : {true, false})
      for (std::string_view command : kCommandNames)
        out.push_back({permission_id(command, allow), std::string(command), allow});
    return out;
  }();
  return catalogue;
}

Grant runtime_grant(std::string_view site) {
  Grant grant;
  grant.windows = {std::string(kMainWindow)};
  grant.local = true;
  if (url_rules::is_production_site(site)) {
    grant.identifier = "fallback";
    grant.remote_patterns = {std::string(kBackupSiteUrl) + "/*"};
  } else {
    grant.identifier = "site-override";
    grant.remote_patterns = {url_rules::app_url(site).origin() + "/*"};
  }
  for (std::string_view command : kRuntimeGrantCommands)
    grant.permissions.push_back(permission_id(command, true));
  return grant;
}

Grant runtime_grant() { return runtime_grant(velmora_url()); }

PermissionTable PermissionTable::built_in() {
  PermissionTable table;
  const std::string production = std::string(kProductionSiteUrl) + "/*";
  const std::string backup = std::string(kBackupSiteUrl) + "/*";
  for (std::string_view command : kCommandNames) {
    const std::vector<std::string> permissions = {permission_id(command, true)};
    const std::vector<std::string> main = {std::string(kMainWindow)};
    // Three grants, in order: local pages, the production site, the backup site.
    for (const Grant& grant :
         {Grant{"", "", main, true, {}, permissions}, Grant{"", "", main, false, {production}, permissions},
          Grant{"", "", main, false, {backup}, permissions}}) {
      // Built from constants: a failure here is a programming error caught by the tests.
      (void)table.add_grant(grant);
    }
  }
  return table;
}

Result<void> PermissionTable::add_grant(const Grant& grant) {
  std::vector<Access> remote;
  for (const std::string& pattern : grant.remote_patterns) {
    // Only whole-origin patterns occur: "<origin>/*", any path, query and fragment.
    std::optional<Url> url;
    if (pattern.size() > 2 && pattern.ends_with("/*"))
      url = Url::parse(pattern.substr(0, pattern.size() - 1));
    if (!url || url->path() != "/" || url->query() || url->fragment() || url->origin() == "null" ||
        !url->username().empty() || !url->password().empty())
      return make_error("invalid URL pattern: " + pattern);
    remote.push_back({grant.windows, false, url->scheme(), url->host(), url->port_or_default(), true});
  }

  std::vector<std::pair<std::string, bool>> resolved;
  const auto& catalogue = permission_catalogue();
  for (const std::string& id : grant.permissions) {
    auto it =
        std::find_if(catalogue.begin(), catalogue.end(), [&](const Permission& p) { return p.id == id; });
    if (it == catalogue.end()) return make_error("permission " + id + " not found");
    resolved.emplace_back(it->command, it->allow);
  }

  for (const auto& [command, allow] : resolved) {
    auto& entries = by_command_[command];
    if (grant.local) entries.push_back({grant.windows, true, std::nullopt, {}, std::nullopt, allow});
    for (Access access : remote) {
      access.allow = allow;
      entries.push_back(std::move(access));
    }
  }
  return {};
}

bool PermissionTable::check(std::string_view command, std::string_view window_label,
                            std::string_view page_url) const {
  auto it = by_command_.find(command);
  if (it == by_command_.end()) return false;
  auto url = Url::parse(page_url);
  if (!url) return false;
  const bool local = is_local_origin(*url);

  bool allowed = false;
  for (const Access& access : it->second) {
    if (std::find(access.windows.begin(), access.windows.end(), window_label) == access.windows.end())
      continue;
    bool matches = access.local ? local
                                : url->scheme() == *access.scheme && url->host() == access.host &&
                                      url->port_or_default() == access.port;
    if (!matches) continue;
    if (!access.allow) return false;  // a denial wins over any allowance
    allowed = true;
  }
  return allowed;
}

}  // namespace palvorn
