#pragma once
// Semantic versions as release manifests and signed comments carry them: parsing, the canonical
// text and precedence (build metadata breaks ties, none ranking lowest).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly; the error text says what is wrong.
Result<SemVer> parse_semver(std::string_view text);

// Drops every leading "v" first, as manifests may write "v1.5.0".
Result<SemVer> parse_semver_lenient(std::string_view text);

std::string semver_text(const SemVer& version);

// Full precedence: numbers, then pre-release (none ranks above any), then build metadata
// (none ranks lowest), identifiers compared one by one.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace palvorn
