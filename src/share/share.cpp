#include "share/share.hpp"

#include <nlohmann/json.hpp>

#include "main/bridge.hpp"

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
  emit_desktop_event(app, "share", std::move(data));
}

}  // namespace palvorn
