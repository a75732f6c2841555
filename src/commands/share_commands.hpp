#pragma once
// The share commands that run as tasks on the async runtime.

#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"

namespace palvorn {

// `share_sources` {thumbWidth}: the picker's listing and whether sound can be shared.
rt::Task<void> share_sources_task(InvokeCall call);

// `share_start` {args}: joins the room and shares the source; answers the share's description.
rt::Task<void> share_start_task(InvokeCall call);

// `share_switch` {sourceId, audio}: points the live share at another source.
rt::Task<void> share_switch_task(InvokeCall call);

// `share_stop`: ends the live share, if any; answers null.
rt::Task<void> share_stop_task(InvokeCall call);

}  // namespace palvorn
