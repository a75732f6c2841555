#pragma once
// The share commands that run as tasks on the async runtime.

#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"

namespace palvorn {

// `share_sources` {thumbWidth}: the picker's listing and whether sound can be shared.
rt::Task<void> share_sources_task(InvokeCall call);

}  // namespace palvorn
