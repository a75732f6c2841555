/*
 * Checks a minisign signature over an installer, held in memory or behind a file descriptor, and
 * computes BLAKE2b-512 digests of such contents. Both verifying paths decode the key and the
 * signature and match their key ids, then check the signature over the payload, and last the
 * global signature and the signed version. The first failure ends the check with its error. The
 * order matters: the trusted comment is searched for a version only once the global signature has
 * held.
 */
#include "updates/signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "updates/semver.hpp"

namespace palvorn {
namespace {

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr const char* kWrongKey = "The signature was created with a different key than the one provided";
constexpr const char* kBadSignature = "The signature verification failed";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

// `signature` covers the payload or, when `prehashed` is set, its digest. `global_signature`
// covers the bytes of `signature` followed by `trusted_comment`, so both must stay exactly as
// decoded.
struct SignatureFile {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
};

// The views point into `text`, so the decoded file must outlive them. A final newline adds no
// empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Inner base64 lines of a minisign file: any failure is the format's encoding error.
std::optional<std::vector<std::uint8_t>> decode_inner(std::string_view line) {
  auto bytes = decode_base64(line);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// Base64 is undone twice: once for the whole file, then for its second line, which holds the key.
// An outer failure keeps its offset text, while an inner one becomes the format's encoding error.
Result<PublicKey> parse_public_key(std::string_view pubkey_b64) {
  auto file = decode_base64(pubkey_b64);
  if (!file) return Error{file.error()};
  auto lines = lines_of(as_text(file.value()));
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return make_error(kInvalidEncoding);
  auto raw = decode_inner(lines[1]);
  // Two algorithm bytes, eight of key id and 32 of key make 42 bytes. The exact size test is what
  // keeps the fixed offsets in the copies below within the buffer.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) return make_error(kInvalidEncoding);
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_error(kUnexpectedAlgorithm);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

Result<SignatureFile> parse_signature(std::string_view signature_b64) {
  auto file = decode_base64(signature_b64);
  if (!file) return Error{file.error()};
  auto lines = lines_of(as_text(file.value()));
  // The line count is tested first so that the indexing is valid. A line shorter than its prefix
  // is no problem, as substr stops at the end and the comparison then fails.
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return make_error(kInvalidEncoding);
  auto raw = decode_inner(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES) return make_error(kInvalidEncoding);
  SignatureFile sig;
  // The second letter's case picks the kind: "Ed" signs the contents themselves, "ED" their
  // digest.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return make_error(kUnexpectedAlgorithm);
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());
  // The prefix is dropped because the global signature covers only the text after it. The '\r'
  // that lines_of removed must stay out as well, or the signed bytes would differ.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_inner(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return make_error(kInvalidEncoding);
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

// Compares by meaning when both texts parse, so "v1.5.0" equals "1.5.0", but "1.5.0+a" and
// "1.5.0+b" differ because build metadata counts. If either does not parse, the texts must be
// identical.
bool same_version(std::string_view signed_version, std::string_view announced) {
  auto a = parse_semver_lenient(signed_version);
  auto b = parse_semver_lenient(announced);
  if (a && b) return compare_semver(a.value(), b.value()) == 0;
  return signed_version == announced;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Three bytes for each full group of four characters, plus three for a partial group: seven
  // characters get six bytes of room. The real length is set after decoding.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can report success after stopping early, so the end is
  // compared too; otherwise trailing junk would pass unnoticed.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return make_error("Invalid base64 input at offset " + std::to_string(offset));
  }
  out.resize(len);
  return out;
}

namespace {

// Reads the file behind `fd` from its start in pieces into `consume`; the system's text on a failure.
Result<void> read_in_pieces(int fd, const std::function<void(std::span<const std::uint8_t>)>& consume) {
  std::vector<std::uint8_t> piece(1 << 20);
  // pread takes an explicit position and leaves the descriptor's own offset alone. A short read
  // just advances by what arrived, an interrupted one repeats at the same position, and zero bytes
  // mean the end. For an empty file `consume` is never called.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) break;
    consume(std::span(piece.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return {};
}

// The contents of the file behind `fd` mapped read-only for as long as it lives.
class MappedFile {
 public:
  // The constructor cannot return an error, so error() must be checked before bytes() is used.
  explicit MappedFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error_ = errno;
    } else if (st.st_size > 0) {
      // Reached only for a non-empty file, since mmap refuses a length of zero. An empty file
      // leaves an empty span and no error.
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        error_ = errno;
      } else {
        data_ = static_cast<const std::uint8_t*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  // A copy would unmap the same range a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  int error() const { return error_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

// The signer's key and signature, checked against each other; the payload is not looked at yet.
Result<std::pair<PublicKey, SignatureFile>> signature_for_key(std::string_view signature_b64,
                                                              std::string_view pubkey_b64) {
  // libsodium returns 1 when it is already initialised, so only a negative value is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return make_error("the signature library could not be initialised");
  auto key = parse_public_key(pubkey_b64);
  if (!key) return Error{key.error()};
  auto sig = parse_signature(signature_b64);
  if (!sig) return Error{sig.error()};
  // Comparing ids before any signature check lets a signature from another key get its own message
  // instead of a general verification failure.
  if (sig.value().key_id != key.value().key_id) return make_error(kWrongKey);
  return std::pair{key.value(), sig.value()};
}

// After the payload's signature held: the global signature and the signed version.
Result<void> verify_trusted_comment(const PublicKey& key, const SignatureFile& s,
                                    std::string_view announced_version) {
  // The signed message is the 64 raw signature bytes followed by the comment text. This ties the
  // comment to this one signature, so it cannot be taken from another release.
  std::vector<std::uint8_t> global_message(s.signature.begin(), s.signature.end());
  global_message.insert(global_message.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return make_error(kBadSignature);

  // Only now is the trusted comment known to be the signer's.
  std::string_view comment = s.trusted_comment;
  // Fields are separated by tabs, as in "timestamp:1\tversion:1.5.0". The walk goes on after a
  // match, so each "version:" field has to agree with the announced version.
  while (true) {
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    constexpr std::string_view kVersion = "version:";
    if (field.substr(0, kVersion.size()) == kVersion) {
      std::string_view signed_version = field.substr(kVersion.size());
      if (!same_version(signed_version, announced_version)) {
        return make_error(
            "The update was signed for version " + std::string(signed_version) +
            " but the update endpoint announced version " + std::string(announced_version) +
            ". The endpoint response may have been tampered with to force installing a different "
            "release.");
      }
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return {};
}

bool verify_digest(const PublicKey& key, const SignatureFile& s, const ContentDigest& digest) {
  return crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
}

// Finalising uses up the state; it needs a new init before it can hash anything else.
ContentDigest final_digest(crypto_generichash_state& state) {
  ContentDigest digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

Result<void> verify_update_signature(std::span<const std::uint8_t> data, std::string_view signature_b64,
                                     std::string_view pubkey_b64, std::string_view announced_version) {
  auto checked = signature_for_key(signature_b64, pubkey_b64);
  if (!checked) return Error{checked.error()};
  const auto& [key, s] = checked.value();
  bool verified;
  // The prehashed kind signs the 64-byte digest, so the digest takes the place of the data in the
  // check. The legacy kind passes the data itself.
  if (s.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    crypto_generichash_update(&state, data.data(), data.size());
    verified = verify_digest(key, s, final_digest(state));
  } else {
    verified = crypto_sign_verify_detached(s.signature.data(), data.data(), data.size(), key.key.data()) == 0;
  }
  if (!verified) return make_error(kBadSignature);
  return verify_trusted_comment(key, s, announced_version);
}

Result<ContentDigest> verify_update_signature_fd(int fd, std::string_view signature_b64,
                                                 std::string_view pubkey_b64,
                                                 std::string_view announced_version) {
  auto checked = signature_for_key(signature_b64, pubkey_b64);
  if (!checked) return Error{checked.error()};
  const auto& [key, s] = checked.value();
  bool verified;
  ContentDigest digest;
  crypto_generichash_state state;
  // Set up before the kinds part ways, because both must produce a digest for the caller.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  if (s.prehashed) {
    // The digest the signature covers is the one the result gives: one read for both.
    auto read = read_in_pieces(fd, [&](std::span<const std::uint8_t> piece) {
      crypto_generichash_update(&state, piece.data(), piece.size());
    });
    if (!read) return Error{read.error()};
    digest = final_digest(state);
    verified = verify_digest(key, s, digest);
  } else {
    // The Ed25519 check needs the whole message in one contiguous block, which reading in pieces
    // cannot give. The digest is then taken from the same mapping.
    MappedFile mapped(fd);
    if (mapped.error()) return make_error(std::error_code(mapped.error(), std::generic_category()).message());
    const auto bytes = mapped.bytes();
    verified =
        crypto_sign_verify_detached(s.signature.data(), bytes.data(), bytes.size(), key.key.data()) == 0;
    crypto_generichash_update(&state, bytes.data(), bytes.size());
    digest = final_digest(state);
  }
  // Both kinds meet here, and the digest reaches the caller only after the payload and the trusted
  // comment have passed.
  if (!verified) return make_error(kBadSignature);
  if (auto ok = verify_trusted_comment(key, s, announced_version); !ok) return Error{ok.error()};
  return digest;
}

// Uses the same unkeyed 64-byte hash as the verifying path, so its result can be compared directly
// with the digest returned there.
ContentDigest content_digest(std::span<const std::uint8_t> bytes) {
  if (sodium_init() < 0) return {};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  crypto_generichash_update(&state, bytes.data(), bytes.size());
  return final_digest(state);
}

// Feeds the pieces to the hash in file order, which gives the same digest as hashing the contents
// in one call.
Result<ContentDigest> content_digest_fd(int fd) {
  if (sodium_init() < 0) return make_error("the signature library could not be initialised");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = read_in_pieces(fd, [&](std::span<const std::uint8_t> piece) {
    crypto_generichash_update(&state, piece.data(), piece.size());
  });
  if (!read) return Error{read.error()};
  return final_digest(state);
}

}  // namespace palvorn
