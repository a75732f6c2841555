/*
 * Builds the names and socket path by which a later start finds the running process, and packs and
 * unpacks the message it sends. The path depends on nothing but the arguments, so separate
 * processes arrive at the same one. Decoding checks the tag, cuts at the first NUL, repairs the
 * UTF-8 and only then splits, so the pieces it returns are well-formed text.
 */
#include "instance/single_instance.hpp"

namespace palvorn {

SingleInstanceNames single_instance_names(std::string_view identifier) {
  const std::string id(identifier);
  return {id + "-sim", id + "-sic", id + "-siw"};
}

namespace {

// FNV-1a, 64 bits: stable across builds and machines, which the name needs; not a secret.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Reading the bytes as unsigned keeps those above 0x7F from being sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool fits(const std::filesystem::path& p) { return p.native().size() <= kMaxSocketPath; }

}  // namespace

std::optional<std::filesystem::path> hand_over_socket_path(const std::filesystem::path& folder,
                                                           const std::filesystem::path& fallback,
                                                           std::string_view identifier, std::uint32_t uid) {
  if (auto named = folder / single_instance_names(identifier).lock; fits(named)) return named;
  std::string key(identifier);
  // The NUL keeps the two parts apart: without it, "app1" with user 23 and "app" with user 123
  // would both hash "app123".
  key += '\0';
  key += std::to_string(uid);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "pv-";
  // Writes the 16 hex digits lowest first, so the name is 19 characters whatever the identifier's
  // length.
  for (std::uint64_t h = fnv1a(key), i = 0; i < 16; ++i, h >>= 4) name += kHex[h & 0xF];
  for (const auto& dir : {folder, fallback}) {
    if (auto short_path = dir / name; !dir.empty() && fits(short_path)) return short_path;
  }
  return std::nullopt;
}

std::string encode_hand_over(std::string_view cwd, const std::vector<std::string>& args) {
  std::string text(cwd);
  for (const auto& a : args) {
    text += '|';
    text += a;
  }
  text += '\0';
  return text;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a sequence, so each is replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char lo_k = k == 0 ? lo : 0x80;
      const unsigned char hi_k = k == 0 ? hi : 0xBF;
      // The offending byte is not consumed, since it may begin a character of its own. In E2 82 41
      // the first two bytes become one U+FFFD and 41 is then read as "A".
      if (j >= n || byte(j) < lo_k || byte(j) > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
    } else {
      out += kReplacement;  // the valid prefix read so far counts as one bad sequence
    }
    i = j;
  }
  return out;
}

std::optional<HandOver> decode_hand_over(std::uint32_t tag, std::string_view bytes) {
  if (tag != kHandOverTag) return std::nullopt;
  const std::size_t nul = bytes.find('\0');
  // Without a NUL the whole input is taken. Repairing first cannot lose a separator, because "|"
  // is ASCII and ends a broken sequence without being part of it.
  const std::string text = utf8_lossy(bytes.substr(0, nul));
  HandOver h;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) {
      h.cwd = std::move(piece);
      first = false;
    } else {
      h.args.push_back(std::move(piece));
    }
    // The last piece has no bar after it. Thus "/a" gives a directory and no arguments, while
    // "/a|" gives one empty argument.
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return h;
}

}  // namespace palvorn
