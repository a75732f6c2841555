/*
 * Turns version text into three numbers and two identifier lists, writes such a version back out,
 * and orders two of them. Parsing cuts the text at its first '+' and then at its first '-', checks
 * the numbers before the identifiers, and stops at the first fault with an error text. A parsed
 * version therefore holds no empty identifier, which the writing code relies on. The functions
 * share no state and can be called in any order.
 */
#include "updates/semver.hpp"

#include <algorithm>

namespace palvorn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Strict decimal for one of the three numbers: "0" passes, while "01", "+1" and an empty part are
// each refused with their own text.
Result<std::uint64_t> parse_number(std::string_view text, const char* what) {
  if (text.empty()) return make_error(std::string("empty string, expected a ") + what);
  if (!all_digits(text)) return make_error(std::string("unexpected character in ") + what);
  if (text.size() > 1 && text[0] == '0') return make_error(std::string("invalid leading zero in ") + what);
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return make_error(std::string("value of ") + what + " exceeds u64");
    value = value * 10 + digit;
  }
  return value;
}

// Checks each dot-separated piece before keeping it: "rc.1" gives "rc" and "1", while "rc.", ".1"
// and empty text each produce an empty piece and fail. Build metadata skips the leading-zero rule,
// so "007" is accepted there.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre) {
  const char* what = pre ? "pre-release identifier" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return make_error(std::string("empty identifier segment in ") + what);
    if (!std::all_of(part.begin(), part.end(), is_ident_char))
      return make_error(std::string("unexpected character in ") + what);
    // Only pieces made wholly of digits fall under this rule: "01" is refused, "0" and "0a" pass.
    if (pre && part.size() > 1 && part[0] == '0' && all_digits(part))
      return make_error("invalid leading zero in pre-release identifier");
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare numerically (by length once leading zeros are gone, so any size
// works) and below alphanumeric ones; others compare as ASCII text.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    // With the zeros stripped, more digits means a larger number, so "9" ranks below "10" without
    // a conversion that could overflow.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    return a.size() <=> b.size();  // equal values: keep the order total
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first differing pair decides. When one list is the start of the other, the shorter ranks
// lower: "rc" comes before "rc.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return make_error("empty string, expected a semver version");
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell "1.0.0-" from "1.0.0": both leave `pre` empty, but the first must fail in
  // parse_identifiers.
  bool has_pre = false, has_build = false;
  // '+' has to be cut first because build metadata may contain '-': in "1.0.0+a-b" the later
  // search for '-' must not find a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto dot1 = core.find('.');
  if (dot1 == std::string_view::npos)
    return make_error("unexpected end of input while parsing minor version number");
  const auto dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos)
    return make_error("unexpected end of input while parsing patch version number");
  auto major = parse_number(core.substr(0, dot1), "major version number");
  if (!major) return Error{major.error()};
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor version number");
  if (!minor) return Error{minor.error()};
  auto patch = parse_number(core.substr(dot2 + 1), "patch version number");
  if (!patch) return Error{patch.error()};
  v.major = major.value();
  v.minor = minor.value();
  v.patch = patch.value();
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return Error{ids.error()};
    v.pre = std::move(ids).value();
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return Error{ids.error()};
    v.build = std::move(ids).value();
  }
  return v;
}

Result<SemVer> parse_semver_lenient(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_semver(text);
}

std::string semver_text(const SemVer& v) {
  std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
  if (!v.pre.empty()) out += '-' + join(v.pre);
  if (!v.build.empty()) out += '+' + join(v.build);
  return out;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release without a pre-release ranks above any pre-release of the same numbers.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Here both versions have a pre-release or neither has; two empty lists compare equal and leave
  // the decision to the build metadata.
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace palvorn
