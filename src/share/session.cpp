#include "share/session.hpp"

namespace palvorn {

ShareSession::~ShareSession() {
  room.reset();
  capture.reset();
  video_source.reset();
  audio.audio.reset();
  // Emptied first: the room library's release waits for the queue to drain, which a left room
  // or an unpublished track never does.
  if (audio.audio_source) audio.audio_source->clear();
  audio.audio_source.reset();
  audio.audio_track_sid.reset();
}

ShareSessionSlot make_share_session_slot(std::unique_ptr<ShareSession> session) {
  return ShareSessionSlot(session.release(), [](ShareSession* s) { delete s; });
}

namespace share {

nlohmann::json to_json(const ShareInfo& info) {
  return nlohmann::json{{"sourceId", info.source_id},
                        {"name", info.name},
                        {"width", info.width},
                        {"height", info.height},
                        {"audio", info.audio}};
}

}  // namespace share
}  // namespace palvorn
