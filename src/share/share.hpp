#pragma once
// The process-wide share state: the one live share (if any) behind an async lock, and the
// generation counter that every start and every stop that ends a share advances.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace palvorn {

// The live share (room, captures, sources, source id, name, session id, limits). Its members
// come with the share's start; the state below only ever holds it by pointer.
struct ShareSession;

// Owning pointer to a session; empty while nothing is shared. The deleter is supplied by
// whoever creates the session, which keeps this header free of the room and capture types.
using ShareSessionSlot = std::unique_ptr<ShareSession, void (*)(ShareSession*)>;

inline ShareSessionSlot empty_share_session() { return ShareSessionSlot(nullptr, nullptr); }

class Share {
 public:
  // Guards `session`: touch the slot only while holding a guard of this lock. The tray
  // menu only try_lock()s it, never waits.
  rt::AsyncMutex lock;
  ShareSessionSlot session = empty_share_session();
  // Advanced by one by each start (its new value is the session id) and each stop that ended
  // a live share; never repeats within a process.
  std::atomic<std::uint64_t> generation{0};
  // Set, under `lock`, by the exit's stop: from then on no start stores its session (one still
  // joining its room would otherwise go live after the exit stopped the share). Read without
  // the lock only to give up early; the store decides under it.
  std::atomic<bool> closed{false};
};

// The exit's stop reason; a stop with it also closes the share state.
inline constexpr std::string_view kQuitReason = "quit";

// Ends the live share, if any, with `reason` ("stopped" stands in for none). With no live
// share it returns at once: no event, no tray refresh, generation unchanged.
rt::Task<void> stop_share(AppHandle app, std::optional<std::string_view> reason);

// Ends the live share with `reason` only when it is the session `id`; otherwise nothing happens.
rt::Task<void> stop_share_if_current(AppHandle app, std::uint64_t id, std::string reason);

// Starts stop_share(reason) on the async runtime and returns at once.
void stop_share_in_background(const AppHandle& app, std::string_view reason);

}  // namespace palvorn
