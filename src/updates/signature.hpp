#pragma once
// Verification of a downloaded installer against the built-in update-signing key, in the minisign
// format: the key id must match, the Ed25519 signature must hold over the bytes (or their
// BLAKE2b-512 digest for the prehashed kind), the global signature over the signature and the
// trusted comment, and a "version:" field of the trusted comment must name the announced release.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

// Standard base64 (padding required where the length calls for it); the error says where it broke.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// `pubkey_b64`: base64 of a whole minisign public-key file. `signature_b64`: base64 of a whole
// minisign signature file. `announced_version`: the release's version as the manifest gave it.
Result<void> verify_update_signature(std::span<const std::uint8_t> data, std::string_view signature_b64,
                                     std::string_view pubkey_b64, std::string_view announced_version);

// The BLAKE2b-512 digest of an installer's bytes.
using ContentDigest = std::array<std::uint8_t, 64>;

// The same for the file behind `fd` (from its start, whatever the descriptor's offset), read in
// pieces for the prehashed kind (the legacy kind signs the whole contents, which are mapped rather
// than read into memory). The result is the digest of the bytes verified, for the prehashed kind
// the very one the signature covers.
Result<ContentDigest> verify_update_signature_fd(int fd, std::string_view signature_b64,
                                                 std::string_view pubkey_b64,
                                                 std::string_view announced_version);

ContentDigest content_digest(std::span<const std::uint8_t> bytes);
// The digest of the file behind `fd`, from its start; the system's text when it cannot be read.
Result<ContentDigest> content_digest_fd(int fd);

}  // namespace palvorn
