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

// True lets the web view go to `url`: the app's pages, the local pages, and "about", "data"
// and "blob" URLs. Anything else is opened outside (when open_external takes it) and refused.
bool on_navigation(const AppHandle& app, std::string_view url);

// A page asked for a new window. None is ever created: an app page loads in "main" instead,
// anything else is opened outside.
void on_new_window(const AppHandle& app, std::string_view url);

}  // namespace palvorn
