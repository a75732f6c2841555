// A byte-oriented implementation of the browser URL parsing algorithm. Input is UTF-8; bytes above
// 0x7E are percent-encoded one by one, which is the same as percent-encoding the UTF-8 of each
// code point, so valid and invalid UTF-8 alike serialise to ASCII and re-parse to the same URL.
#include "url/url.hpp"

#include <idn2.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace palvorn {

namespace {

// Stands for the end of input; negative, so that it equals no byte, and the character tests below
// take int to accept it.
constexpr int kEof = -1;

// Percent-encode sets, each a superset of the one before except where noted.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// The percent sign is in none of the sets, so escapes already in the input pass through and
// encoding an encoded text again changes nothing. Bytes outside 0x20 to 0x7E are encoded in all
// sets, which leaves only printable ASCII for the switch to decide.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      // Encoding these keeps '@', ':' and '/' inside a name or password from being read as
      // delimiters on a re-parse.
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned: 0xE9 gives kHex[14] and kHex[9], that is %E9, while a negative char
// would index outside the table.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) append_encoded(out, c, set);
  return out;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 folds the case: 'B' becomes 'b', and 'b'
// - 'a' + 10 is 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// A '%' without two hex digits after it is copied as it is, so this cannot fail: "a%2Fb%" gives
// "a/b%". The result may hold NUL or invalid UTF-8, which the host code checks afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Compares with lower-case names; the scheme state lowers the scheme before storing it. In the
// parser, special schemes take '\' as '/' and have their host read as a domain or IP address.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// NUL is tested apart because the string_view stops before the literal's terminator. '%' is
// allowed here, since an opaque host keeps its escapes; the domain test below adds it.
bool forbidden_host_code_point(unsigned char c) {
  return c == 0 ||
         std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Applied after percent-decoding, so a '%' left at this point is a literal one and refuses the
// host.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Lead bytes C0, C1 and F5 upwards are refused at once; the value test after the inner loop
// catches the remaining overlong forms, surrogates and values above 0x10FFFF. E0 80 80, for
// example, has a valid shape but decodes to 0, below 0x800.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// --- IPv4 -----------------------------------------------------------------------------------

// Parses one dotted part: decimal, 0x-hex or 0-octal. nullopt on failure; values may exceed 32 bits,
// so they are clamped to a value that is out of range for every caller.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Clamping in each round keeps value * radix from overflowing; 2^40 is above even the 2^32
    // limit of a one-part address.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() untested. Empty parts
// are kept, and the views point into the argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. A last label of digits alone counts even if it
// is no valid number: "a.09" answers true, and parse_ipv4 then refuses the host instead of letting
// it pass as a name. One trailing dot is ignored.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// The last number fills the bytes that the others leave: "127.1" has two parts, so the last may go
// up to 2^24 - 1, and 127 << 24 plus 1 gives 127.0.0.1.
std::optional<uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialise_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// --- IPv6 -----------------------------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the next slot to fill, and compress the slot just after the one that "::" itself uses
  // up. Pieces are filled from the left, and those that follow the "::" are moved to the right end
  // once the input is read.
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Guards the writes to address below: no slot is left once piece is 8.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two pieces, so piece may be at most 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          // The part is built digit by digit; a second digit after a leading zero is refused, so
          // "0" passes and "01" does not.
          uint32_t number = at(p) - '0';
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two parts make one piece: 1.2 gives 1 * 0x100 + 2, that is 0x0102, and piece moves on
        // after the second and fourth part.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, and brings zeros back in
    // exchange. For "::1", compress is 1 and piece is 2, so a single swap exchanges slots 7 and 1.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins; best_len starts at 1, so a lone zero
    // is never shortened.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ----------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Labels that start with xn--, in either case, are sent through libidn2 even though they are
// ASCII, so being ASCII alone does not earn the lower-casing shortcut.
bool has_punycode_label(std::string_view ascii_domain) {
  for (auto label : split_dots(ascii_domain))
    if (label.size() >= 4 && lower(label.substr(0, 4)) == "xn--") return true;
  return false;
}

// c_str() would end the label at a NUL, so the text must hold none; parse_host refuses NUL before
// it gets here.
std::optional<std::string> label_to_ascii(const std::string& label) {
  if (is_ascii(label) && !has_punycode_label(label)) return lower(label);
  char* out = nullptr;
  // Non-transitional mapping without the STD3 restrictions, as browsers apply it.
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  std::optional<std::string> result;
  if (rc == IDN2_OK && out != nullptr) result = std::string(out);
  if (out) idn2_free(out);
  return result;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain) && !has_punycode_label(domain)) return lower(domain);
  if (!valid_utf8(domain)) return std::nullopt;
  // Label by label, so that ASCII labels keep the leniency browsers give them (leading or
  // trailing hyphens, underscores) even beside an internationalised label. The four full stops
  // that IDNA maps to '.' separate labels too.
  static constexpr std::array<std::string_view, 4> kDots = {".", "\xE3\x80\x82", "\xEF\xBC\x8E",
                                                            "\xEF\xBD\xA1"};
  std::string result;
  size_t start = 0;
  while (true) {
    size_t next = std::string::npos, dot_size = 0;
    for (auto dot : kDots) {
      size_t at = domain.find(dot, start);
      // npos is the largest value, so a separator that is not found never wins and next ends as
      // the nearest one.
      if (at < next) next = at, dot_size = dot.size();
    }
    std::string label = domain.substr(start, next == std::string::npos ? std::string::npos : next - start);
    // Empty labels are passed over but their dots are kept, so "é.com." keeps its trailing dot.
    if (!label.empty()) {
      auto ascii = label_to_ascii(label);
      if (!ascii) return std::nullopt;
      result += *ascii;
    }
    if (next == std::string::npos) break;
    result += '.';
    start = next + dot_size;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// Returns the serialised host, or nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (is_opaque) {
    for (unsigned char c : input)
      if (forbidden_host_code_point(c)) return std::nullopt;
    return encode(input, EncodeSet::kC0Control);
  }
  std::string domain = percent_decode(input);
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialise_ipv4(*v4);
  }
  return ascii;
}

// --- Paths ----------------------------------------------------------------------------------

bool windows_drive_letter(std::string_view s) {
  // Accepts "C|" as well as "C:"; the path state rewrites the first to the second, which is the
  // form the normalized test looks for.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The path buffer keeps its escapes, so dots written as %2e have to be recognised here, in either
// case.
bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// --- The parser -----------------------------------------------------------------------------

class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);
};

namespace {

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Blanks and control characters go from both ends, but tabs and line breaks from everywhere, so
// "ht", a line break and "tp" read as "http". Positions in the parser refer to this filtered copy,
// not to the raw input.
std::string preprocess(std::string_view raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  return out;
}

}  // namespace

// Gives none at the first failure, so a half-filled url never leaves; serialise runs once at the
// end. base may be null: the states that read it without a test, relative and relative slash, are
// entered only after it was found present.
std::optional<Url> UrlParser::run(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  Url url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed, because p may be moved to -1 so that the loop's ++p starts again at 0.
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  auto char_at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[i]) : kEof;
  };
  auto rest_from = [&](std::ptrdiff_t p) -> std::string_view {
    return p >= 0 && p < n ? std::string_view(input).substr(p) : std::string_view();
  };
  auto special = [&] { return special_scheme(url.scheme_); };
  // Removes the last segment, except that a file URL never loses its drive: with the path at "C:"
  // alone, ".." changes nothing.
  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  };
  auto copy_authority = [&](const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  };

  // As the standard's loop: the step at the end of input runs too, and a step may move the
  // pointer back to have a character (or the end) looked at again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = char_at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Cancels the loop's ++p, so the next state sees this same byte; the other --p steps
          // serve the same end.
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::kFile;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (char_at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:x": path_ gets its one string here, and the
            // opaque path state appends to path_[0] without a test.
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::kOpaquePath;
          }
        } else {
          // No scheme after all: the letters collected belong to a relative reference, so reading
          // starts over from the first byte.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::kFragment;
        } else if (base->scheme_ != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && char_at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // A reference inherits everything up to the part it replaces: "?q" keeps the base's
          // path, "#f" its path and query, and empty input all but the fragment.
          copy_authority(*base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority(*base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && char_at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turns out to be part of the credentials and is put back escaped:
          // "a@b@c" gives the user name a%40b and the host c. The '%' survives append_encoded
          // because no set contains it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
          // Leading zeros are allowed, so only the value decides; stop early on an overflow.
          size_t first = buffer.find_first_not_of('0');
          if (first != std::string::npos && buffer.size() - first > 5) return std::nullopt;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            // The check above leaves at most five significant digits, so strtoul cannot overflow
            // and the value is at most 99999.
            unsigned long value = std::strtoul(buffer.c_str(), nullptr, 10);
            if (value > 65535) return std::nullopt;
            auto port = static_cast<uint16_t>(value);
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = port;
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme_ = "file";
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from(p)))
              shorten_path();
            else
              url.path_.clear();
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base->path_.empty() &&
                normalized_windows_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the drive letter segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (special()) {
          // The path state runs even at the end of input, so a special URL without a path gets one
          // empty segment and serialises with "/"; for other schemes the path may stay empty.
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A dot segment at the end of the path leaves an empty last segment: "/a/b/.." gives
          // "/a/", while in "/a/b/../c" the slash means that c follows.
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(std::move(buffer));
          }
          // Also needed after the move, which leaves the buffer in an unspecified state.
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is escaped so that it survives a re-parse.
          int next = char_at(p + 1);
          url.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.path_[0], static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // The query is encoded in one go at its end. query_ already holds an empty string, set by
        // whichever state led here, so the dereference is valid and a bare "?" gives an empty
        // query rather than none.
        if (c == '#' || c == kEof) {
          *url.query_ += encode(buffer, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::kFragment);
        break;
    }
    if (p >= n) break;
  }
  url.serialise();
  return url;
}

// --- Url ------------------------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

// Rebuilds href_ from the parts; whoever changes a part has to call it afterwards, as the parser
// and the fragment setters do.
void Url::serialise() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Without a host, a path that begins with an empty segment would be written as "//x" and
  // re-parse as a host; "/." in front prevents this, as in "foo:/.//x".
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

std::string Url::scheme() const { return scheme_; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
std::string Url::host() const { return host_.value_or(std::string()); }
std::optional<uint16_t> Url::port() const { return port_; }
std::optional<uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }
std::optional<std::string> Url::query() const { return query_; }
std::optional<std::string> Url::fragment() const { return fragment_; }
bool Url::is_special() const { return special_scheme(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path, and only an http or https one counts, so
  // the call nests at most once.
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host();
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

// Only one leading '#' is dropped, and tabs and line breaks are removed as in preprocess. An empty
// argument leaves an empty fragment, which serialises as a bare "#"; clear_fragment removes it
// altogether.
void Url::set_fragment(std::string_view fragment) {
  if (!fragment.empty() && fragment.front() == '#') fragment.remove_prefix(1);
  std::string value;
  for (unsigned char c : fragment)
    if (c != '\t' && c != '\n' && c != '\r') append_encoded(value, c, EncodeSet::kFragment);
  fragment_ = std::move(value);
  serialise();
}

void Url::clear_fragment() {
  fragment_.reset();
  serialise();
}

// Stricter than the encode sets: whatever is not a letter, a digit or one of * - . _ is escaped,
// '%' included, and a space becomes '+'. So "a b&c" gives "a+b%26c", and text that is already
// encoded is encoded again.
std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace palvorn
