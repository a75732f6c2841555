#pragma once
// The web engine's and the window's signals, delivered to the core's hooks.

#include <memory>
#include <string>

#include "core/app.hpp"

namespace palvorn::shell {

class QtWindow;
class WindowPage;

// Navigation, new-window, page-load and permission hooks of `page`, and the window events and
// close requests of `window`.
void attach_webview_hooks(const AppHandle& app, const std::shared_ptr<QtWindow>& window, WindowPage* page);

// The failed-navigation rule on every load the page reports as ended. A failure that left an app
// page in place keeps it, and the page hears of a download that failed.
void watch_load_completion(const AppHandle& app, const std::shared_ptr<QtWindow>& window, WindowPage* page,
                           std::string start_url);

}  // namespace palvorn::shell
