#pragma once
// Starting a share, pointing it at another source, and the watch that ends it when its room
// disconnects or its source goes away. Each reaches its collaborators through the app's state
// registry: Share, SourcePort, CapturePort, RoomAccess, LoopbackPort, LoopbackAudioSupport,
// WebViewProcess, PageEvents and ShareIndicator.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app.hpp"
#include "room/room.hpp"
#include "runtime/runtime.hpp"
#include "share/session.hpp"
#include "util/result.hpp"

namespace palvorn::share {

// Joins the room of `args` (StartArgs as the page sent it) and publishes the chosen source; the
// live share that was running ends first. `app_url` is the site's base URL, which decides the
// room servers a share may join. Errors are the texts the page sees.
rt::Task<Result<ShareInfo>> share_start(AppHandle app, nlohmann::json args, std::string app_url);

// Points the live share at another source, its sound following `audio`.
rt::Task<Result<ShareInfo>> share_switch(AppHandle app, std::string source_id, bool audio);

// Runs beside the live share `id` until its room's events end or report a disconnect
// ("disconnected"), or its capture reports the source gone ("source_closed"), or the share is
// no longer the live one (quietly). Checks every 500 ms.
rt::Task<void> share_watchdog(AppHandle app, room::RoomEvents events, std::uint64_t id);

}  // namespace palvorn::share
