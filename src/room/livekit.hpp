#pragma once
// The LiveKit implementation of the room client, on the library's prebuilt shared object.

#include <memory>
#include <string>

#include "room/room.hpp"
#include "util/result.hpp"

namespace palvorn::room {

// Loads the library (once per process) and answers the client, or why it cannot be loaded
// (for example "room library not found: <path>"). Later calls answer the same outcome.
Result<std::shared_ptr<RoomClient>> livekit_client();

}  // namespace palvorn::room
