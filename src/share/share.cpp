#include "share/share.hpp"

#include <nlohmann/json.hpp>

#include "core/page_events.hpp"

namespace palvorn {

rt::Task<void> stop_share(AppHandle app, std::optional<std::string_view> reason) {
  auto share = app->states().lookup<Share>();
  if (!share) co_return;

  // Take the session out and let go of the lock at once: nobody waits on the lock while the
  // room is left, and the tray menu already sees no share.
  ShareSessionSlot session = empty_share_session();
  {
    auto guard = co_await share->lock.lock();
    session = std::move(share->session);
  }
  if (!session) co_return;

  share->generation.fetch_add(1);
  // Releasing the session stops its captures and lets go of its room.
  session.reset();
  nlohmann::json data = {{"live", false}, {"reason", std::string(reason.value_or("stopped"))}};
  if (auto events = app->states().lookup<PageEvents>()) events->send("share", std::move(data));
}

void stop_share_in_background(const AppHandle& app, std::string_view reason) {
  // The task keeps its own copy: a caller may lend a string that is gone once this returns.
  rt::spawn_async_task([](AppHandle handle, std::string r) -> rt::Task<void> {
    // The call is its own statement: GCC 12 destroys the arguments of a call made inside a
    // co_await expression twice.
    auto stopping = stop_share(handle, r);
    co_await std::move(stopping);
  }(app, std::string(reason)));
}

}  // namespace palvorn
