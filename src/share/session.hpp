#pragma once
// The one live share: what Share holds while a screen or window is shared, the description the
// page sees, and the collaborators a share reaches through the state registry.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app.hpp"
#include "room/room.hpp"
#include "share/audio_publish.hpp"
#include "share/share.hpp"
#include "share/video.hpp"
#include "util/result.hpp"

namespace palvorn {

struct ShareSession {
  std::shared_ptr<room::Room> room;
  std::unique_ptr<share::CaptureHandle> capture;  // none after a switch whose capture failed
  std::shared_ptr<room::VideoSource> video_source;
  share::ShareAudio audio;  // sound capture, sound source and the sound track's id
  std::string source_id;
  std::string name;
  std::uint64_t id = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t fps = 0;

  ShareSession() = default;
  ShareSession(const ShareSession&) = delete;
  ShareSession& operator=(const ShareSession&) = delete;
  // Lets go in this order: the room, the video capture (joined), the video source, the sound
  // capture (joined), the sound source, then the rest.
  ~ShareSession();
};

ShareSessionSlot make_share_session_slot(std::unique_ptr<ShareSession> session);

namespace share {

// The description of a live share: the answer of a start or switch and the live event's "info".
struct ShareInfo {
  std::string source_id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool audio = false;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};

// Members sorted: "audio", "height", "name", "sourceId", "width".
nlohmann::json to_json(const ShareInfo& info);

// Stops the session's video and sound captures (their threads joined on the blocking pool) and
// leaves its room, waiting at most 3 s for the leave. The rest of the session stays the caller's.
rt::Task<void> wind_down(ShareSession& session);

// The room library, loaded on first use; start-up registers it. The error says why it cannot be
// loaded.
class RoomAccess {
 public:
  virtual ~RoomAccess() = default;
  virtual Result<std::shared_ptr<room::RoomClient>> room_client() = 0;
};

// What shows outside the page whether a share is live (the tray menu's stop item). Start-up
// registers it; without one nothing is refreshed.
class ShareIndicator {
 public:
  virtual ~ShareIndicator() = default;
  virtual void refresh(const AppHandle& app) = 0;
};

}  // namespace share
}  // namespace palvorn
