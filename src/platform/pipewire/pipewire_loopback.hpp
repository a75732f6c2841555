#pragma once
// System sound from PipeWire: what the share's LoopbackPort needs, on this platform.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/audio.hpp"

namespace palvorn::pipewire {

// The port on the session's PipeWire daemon (reached through the usual environment:
// XDG_RUNTIME_DIR, PIPEWIRE_REMOTE). Opening fails when there is no daemon or no session
// manager to set up the stream's ports.
std::shared_ptr<share::LoopbackPort> make_pipewire_loopback_port();

// A process's parent from /proc, or none when it is gone or at the top.
std::optional<std::uint32_t> proc_parent_of(std::uint32_t pid);
// The file name of a process's executable, or none when it cannot be read.
std::optional<std::string> proc_exe_name(std::uint32_t pid);

}  // namespace palvorn::pipewire
