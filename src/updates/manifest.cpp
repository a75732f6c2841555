/*
 * Reads the JSON answer of an update server into an `UpdateManifest` and picks from it the
 * download address and signature for one platform. `parse_update_manifest` checks the fields in
 * turn and returns at the first fault, so a manifest that comes back has passed all its checks.
 * `select_platform` then searches that manifest with the keys from `platform_keys`, in their
 * order. `fill_endpoint` prepares a request address by putting values in its placeholders. The
 * functions share no state, and faults in the answer come back as `Result` errors, since the
 * parser catches the JSON library's exceptions.
 */
#include "updates/manifest.hpp"

#include <nlohmann/json.hpp>

namespace palvorn {
namespace {

using nlohmann::json;

// `at` throws when the member is missing, so this must run inside a try block that catches
// `json::exception`; a member of another type, null included, is an ordinary error.
Result<std::string> string_member(const json& object, const char* name) {
  const auto& value = object.at(name);
  if (!value.is_string())
    return make_error(std::string("invalid type for `") + name + "`: expected a string");
  return value.get<std::string>();
}

// Absent and null both read as none.
Result<std::optional<std::string>> optional_string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return make_error(std::string("invalid type for `") + name + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// False when the range runs past the end, so a true result also means that `number` may read the
// same range.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
// Checks nothing itself: `digits` must have accepted the range first. The callers pass at most
// four digits, so the sum cannot overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains its own placeholder is
  // not expanded again and the loop ends. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Works by fixed positions up to the seconds, then moves `at` over the optional fraction and the
// required offset. In "2024-02-29T12:00:00.5+01:00" `at` goes from 19 to 21 after the fraction and
// to 27, the full length, after the offset.
Result<void> check_rfc3339(std::string_view s) {
  // date-time = full-date ("T" / "t" / " ") full-time
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return make_error("invalid date");
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  // February has 29 here; the leap-year test below refuses the 29th in other years. The month's
  // range is tested before it is used as an index.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return make_error("invalid date");
  // 1900 divides by 100 but not by 400, so 1900-02-29 is refused, while 2000-02-29 passes.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return make_error("invalid date");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return make_error("invalid separator");
  if (!digits(s, 11, 2) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' ||
      !digits(s, 17, 2))
    return make_error("invalid time");
  // 60 allows a leap second.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60)
    return make_error("invalid time");
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot needs at least one digit after it; there is no upper limit on how many.
    if (at == start) return make_error("invalid fraction");
  }
  if (at == s.size()) return make_error("missing offset");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // The length is tested before `s[at + 3]` is read; sign, hours, colon and minutes take six
    // characters.
    if (!digits(s, at + 1, 2) || at + 6 > s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2))
      return make_error("invalid offset");
    if (number(s, at + 1, 2) > 23 || number(s, at + 4, 2) > 59) return make_error("invalid offset");
    at += 6;
  } else {
    return make_error("invalid offset");
  }
  if (at != s.size()) return make_error("trailing input");
  return {};
}

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  json root;
  try {
    root = json::parse(body);
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
  if (!root.is_object()) return make_error("invalid type: expected a release object");
  UpdateManifest manifest;
  try {
    // `name` counts only when `version` is absent. A null `version` is still chosen, and then
    // fails as not a string.
    const char* version_key = root.contains("version") ? "version" : root.contains("name") ? "name" : nullptr;
    if (!version_key) return make_error("missing field `version`");
    auto version_text = string_member(root, version_key);
    if (!version_text) return Error{version_text.error()};
    auto version = parse_semver_lenient(version_text.value());
    if (!version) return Error{version.error()};
    manifest.version = std::move(version).value();

    auto notes = optional_string_member(root, "notes");
    if (!notes) return Error{notes.error()};
    manifest.notes = std::move(notes).value();

    auto pub_date = optional_string_member(root, "pub_date");
    if (!pub_date) return Error{pub_date.error()};
    if (pub_date.value()) {
      if (auto ok = check_rfc3339(*pub_date.value()); !ok)
        return make_error("invalid value for `pub_date`: " + ok.error());
      // Kept as the text received, not converted.
      manifest.pub_date = pub_date.value();
    }

    // A null `platforms` reads as absent, which leaves the top-level `url` and `signature` in use;
    // an empty object is kept as an empty map, in which no key is found.
    if (auto it = root.find("platforms"); it != root.end() && !it->is_null()) {
      if (!it->is_object()) return make_error("invalid type for `platforms`: expected a map");
      std::map<std::string, PlatformEntry> platforms;
      // One malformed entry fails the whole manifest, even if it is for another platform.
      for (const auto& [key, entry] : it->items()) {
        if (!entry.is_object())
          return make_error("invalid type for platform `" + key + "`: expected an object");
        if (!entry.contains("url")) return make_error("missing field `url` in platform `" + key + "`");
        if (!entry.contains("signature"))
          return make_error("missing field `signature` in platform `" + key + "`");
        auto url = string_member(entry, "url");
        if (!url) return Error{url.error()};
        auto signature = string_member(entry, "signature");
        if (!signature) return Error{signature.error()};
        platforms.emplace(key, PlatformEntry{std::move(url).value(), std::move(signature).value()});
      }
      manifest.platforms = std::move(platforms);
    }
    auto url = optional_string_member(root, "url");
    if (!url) return Error{url.error()};
    manifest.url = std::move(url).value();
    auto signature = optional_string_member(root, "signature");
    if (!signature) return Error{signature.error()};
    manifest.signature = std::move(signature).value();
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
  return manifest;
}

// The more specific key comes first: "linux", "x86_64" and "deb" give "linux-x86_64-deb", then
// "linux-x86_64".
std::array<std::string, 2> platform_keys(std::string_view target, std::string_view arch,
                                         std::string_view kind) {
  std::string base = std::string(target) + '-' + std::string(arch);
  return {base + '-' + std::string(kind), base};
}

Result<PlatformEntry> select_platform(const UpdateManifest& manifest,
                                      const std::array<std::string, 2>& keys) {
  // Once a platform map is present, the top-level pair is not tried, even when neither key
  // matches.
  if (manifest.platforms) {
    for (const auto& key : keys) {
      if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
    }
    return make_error("None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
                      "\"]` were found in the response `platforms` object");
  }
  if (!manifest.url) return make_error("the `url` field was not set on the updater response");
  if (!manifest.signature) return make_error("the `signature` field was not set on the updater response");
  return PlatformEntry{*manifest.url, *manifest.signature};
}

std::string fill_endpoint(std::string url, std::string_view current_version, std::string_view target,
                          std::string_view arch, std::string_view bundle_type) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", current_version}, {"target", target}, {"arch", arch}, {"bundle_type", bundle_type}};
  for (const auto& [name, value] : names) {
    const std::string n(name);
    replace_all(url, "{{" + n + "}}", value);
    // Braces may already be percent-encoded in the address, with hex digits in either case.
    replace_all(url, "%7B%7B" + n + "%7D%7D", value);
    replace_all(url, "%7b%7b" + n + "%7d%7d", value);
  }
  return url;
}

// The match is exact and case-sensitive, so "DEB" gives "unknown".
std::string bundle_kind_from_marker(std::string_view marker) {
  for (std::string_view kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
    if (marker == kind) return std::string(kind);
  }
  return "unknown";
}

}  // namespace palvorn
