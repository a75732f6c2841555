#pragma once
// Which URLs belong to the app, and the few URLs the shell builds. Pure functions: each call parses
// its constants again, keeps no state and may run on any thread.
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace palvorn {

// The site base URL baked in at build time (the VELMORA_URL build setting).
const std::string& velmora_url();

// Deployment constants.
inline constexpr std::string_view kProductionSiteUrl = "https://palvorn.app";
inline constexpr std::string_view kProductionOrigin = "https://palvorn.app";
inline constexpr std::string_view kBackupSiteUrl = "https://staging.palvorn.app";
inline constexpr std::string_view kStartPath = "/channels/@me";
inline constexpr std::string_view kLocalScheme = "palvorn";        // custom scheme of the local origin
inline constexpr std::string_view kLocalSchemeHost = "localhost";  // its host
// Where the web view serves the embedded assets on this platform (the custom-scheme form).
inline constexpr std::string_view kLocalBase = "palvorn://localhost/";
inline constexpr std::string_view kLoadingPageName = "index.html";

// The parsed site base URL. Ends the program with "VELMORA_URL is a valid URL" if the build
// setting does not parse.
Url app_url();
// app_url() with "/channels/@me" resolved against it.
Url start_url();
// Whether the site base URL's origin is the production origin.
bool is_production_site();
// Whether `url` lies on the site of `reference` (same scheme, port, host or "www." + host). Not symmetric.
bool same_site(const Url& url, const Url& reference);
// Whether `url` lies on the site: same_site with app_url(), or, for the production site, with
// the backup site.
bool is_on_site(const Url& url);
// Whether `url` is a page of the web app (on the site, not the root, not an informational page).
bool is_app_page(const Url& url);
// Whether `url` is a page of the shell's local origin: the custom scheme with its host only.
bool is_local_page(const Url& url);
// The loading page's URL: local base + "index.html#to=<form-encoded target>[&offline=1]".
Url splash_url(std::string_view target, bool offline);

// The same rules for an explicit site base URL text, so tests can cover several builds at once.
namespace url_rules {
Url app_url(std::string_view site);
Url start_url(std::string_view site);
bool is_production_site(std::string_view site);
bool is_on_site(const Url& url, std::string_view site);
bool is_app_page(const Url& url, std::string_view site);
}  // namespace url_rules

}  // namespace palvorn
