#pragma once
// Where the window "main" may go: which navigations the web view performs, what a request for
// a new window does, and which links open outside. Event-loop thread.

#include <string>
#include <string_view>

#include "core/app.hpp"

namespace palvorn {

// The scheme of `url` in lower case, as the URL parser reads it; empty when it is no URL.
std::string url_scheme(std::string_view url);

// Hands a web or mail link ("http", "https", "mailto" only) to the desktop's default handler
// (the app's LinkOpener); anything else is dropped.
void open_external(const AppHandle& app, std::string_view url);

// Whether a document at `url` is of the site's or the local origin (a blob: URL by the origin
// it carries). The shell checks what the engine shows in the main frame without asking the
// navigation hook first; pages of the site that are no app pages count, as the site's own
// page may move there without a navigation (history.pushState).
bool of_site_or_local_origin(std::string_view url);

// A navigation of the main frame (frames load what their page asks for). True lets the web
// view go to `url`: the app's pages, the local pages, and blob: URLs of the site's own origin.
// about:, data: and other blob: URLs are refused; anything else is opened outside (when
// open_external takes it) and refused. So no document of another origin fills the window.
bool on_navigation(const AppHandle& app, std::string_view url);

// A main-frame navigation to `target` failed while the window showed `shown`. With the engine's
// error page off, a navigation that fails before any document arrives (a connection reset, an
// answer the engine cannot read, a redirect to a local file) leaves the shown document in
// place. When that is an app page other than `target`, the user is not stranded: the failure is
// not a page of the app that failed (it is mostly a link that was to become a download), and
// it must neither replace the page nor become the loading page's retry target.
bool failure_left_app_page(std::string_view target, std::string_view shown);

// A user asked for a new window (the shell drops requests no user made). None is ever
// created: an app page loads in "main" instead, anything else is opened outside.
void on_new_window(const AppHandle& app, std::string_view url);

}  // namespace palvorn
