#pragma once
// Real-time scheduling, given up for the whole process.
//
// The room library puts its media threads on a fixed real-time priority whenever the process is
// allowed to (root, or a user with a real-time limit, as audio groups often have). Its video
// encoder then spins on real-time threads waiting for each other; with more of them than cores
// nothing else on the machine runs: a two-core desktop froze on sharing a screen. Nothing in
// this client needs real time, so it never takes it.

#include "util/result.hpp"

namespace palvorn {

// Sets the real-time priority limit to zero and drops the capability that overrides it. Threads
// started afterwards inherit this, so call it before the process starts any thread.
Result<void> forgo_realtime_scheduling();

}  // namespace palvorn
