#pragma once
// The update server's side of a check: the endpoint URL with its placeholders filled, the release
// manifest it answers, and the pick of this platform's download among the manifest's entries.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updates/semver.hpp"
#include "util/result.hpp"

namespace palvorn {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemVer version;  // "version" or "name", leading "v" dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339; only its form is checked
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

Result<UpdateManifest> parse_update_manifest(std::string_view body);

// Whether `text` is an RFC 3339 date and time ("2024-05-01T10:00:00Z", "...+02:00", fractions).
Result<void> check_rfc3339(std::string_view text);

// The two platform keys tried in order: "<target>-<arch>-<kind>", then "<target>-<arch>".
std::array<std::string, 2> platform_keys(std::string_view target, std::string_view arch,
                                         std::string_view kind);

// The download address and signature for `keys`: from "platforms" when present, else the
// top-level members. Errors carry the updater's texts.
Result<PlatformEntry> select_platform(const UpdateManifest& manifest, const std::array<std::string, 2>& keys);

// Replaces the placeholders "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}",
// and their percent-encoded forms, in an endpoint URL.
std::string fill_endpoint(std::string url, std::string_view current_version, std::string_view target,
                          std::string_view arch, std::string_view bundle_type);

// The installer kind named by the package's marker text: "deb", "rpm", "appimage", "msi" or
// "nsis"; anything else is "unknown".
std::string bundle_kind_from_marker(std::string_view marker);

}  // namespace palvorn
