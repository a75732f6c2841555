#pragma once
// The single-instance hand-over: what a later start sends to the running process (its working
// directory and arguments), and the names the guard is known by.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn {

// Tags a hand-over message; messages with any other tag are ignored.
inline constexpr std::uint32_t kHandOverTag = 1542;
// How long a later start waits for the running process to take its message.
inline constexpr int kHandOverTimeoutMs = 10000;

struct SingleInstanceNames {
  std::string lock;    // identifier + "-sim": the guard itself
  std::string class_;  // identifier + "-sic"
  std::string title;   // identifier + "-siw"
};
SingleInstanceNames single_instance_names(std::string_view identifier);

// The longest path a Unix socket address holds (sun_path less its closing NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// Where the hand-over socket lives: `folder`/<lock name> when that fits in a socket address;
// else a short name made from the identifier and the user (so that two users sharing a folder
// never meet), under `folder` or, when even that is too long, under `fallback`. Nothing when no
// choice fits. Every start computes the same path for the same identifier and user.
std::optional<std::filesystem::path> hand_over_socket_path(const std::filesystem::path& folder,
                                                           const std::filesystem::path& fallback,
                                                           std::string_view identifier, std::uint32_t uid);

// "cwd|arg0|arg1|…" as UTF-8 followed by one NUL byte. A "|" inside a piece is not escaped.
std::string encode_hand_over(std::string_view cwd, const std::vector<std::string>& args);

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
};

// The text up to the first NUL (invalid UTF-8 replaced by U+FFFD) split at every "|": the
// first piece is the directory, the rest the arguments. Nothing for another tag.
std::optional<HandOver> decode_hand_over(std::uint32_t tag, std::string_view bytes);

// Replaces each ill-formed UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace palvorn
