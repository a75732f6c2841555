#include "updates/updater.hpp"

#include <algorithm>

#include "updates/http.hpp"
#include "updates/manifest.hpp"
#include "updates/progress.hpp"

namespace palvorn {
namespace {

bool has_accept(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    if (h.size() >= 7 && std::equal(h.begin(), h.begin() + 7, "accept:", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
      return true;
  }
  return false;
}

HttpRequest request_for(const Updater& updater, std::string url, std::vector<std::string> headers,
                        const char* accept) {
  if (!has_accept(headers)) headers.push_back(std::string("Accept: ") + accept);
  return HttpRequest{std::move(url), std::move(headers), kUpdaterUserAgent, updater.settings.ca_file};
}

}  // namespace

Result<Updater> updater_build(UpdaterSettings settings) {
  for (const auto& endpoint : settings.endpoints) {
    if (!is_https_url(endpoint))
      return make_error("The configured updater endpoint must use a secure protocol like `https`.");
  }
  auto current = parse_semver(settings.current_version);
  if (!current) return Error{current.error()};
  return Updater{std::move(settings), std::move(current).value()};
}

Result<std::optional<UpdateRelease>> updater_check(const Updater& updater) {
  const auto& s = updater.settings;
  std::optional<std::string> last_error;
  std::optional<UpdateManifest> manifest;
  for (const auto& endpoint : s.endpoints) {
    const std::string url = fill_endpoint(endpoint, s.current_version, s.target, s.arch, s.bundle_kind);
    std::string body;
    auto head =
        http_get(request_for(updater, url, {}, "application/json"), nullptr,
                 [&body](std::span<const std::uint8_t> chunk) { body.append(chunk.begin(), chunk.end()); });
    if (!head) {
      last_error = head.error();
      continue;
    }
    const long status = head.value().status;
    if (status == 204) return std::optional<UpdateRelease>{};
    // A status outside 2xx has no text of its own: an earlier endpoint's error, or the generic
    // text, describes the outcome.
    if (status < 200 || status > 299) continue;
    auto parsed = parse_update_manifest(body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(parsed).value();
    break;
  }
  if (!manifest)
    return make_error(last_error.value_or("Could not fetch a valid release JSON from the remote"));

  auto entry = select_platform(*manifest, platform_keys(s.target, s.arch, s.bundle_kind));
  if (!entry) return Error{entry.error()};
  if (compare_semver(manifest->version, updater.current) <= 0) return std::optional<UpdateRelease>{};
  return std::optional<UpdateRelease>(UpdateRelease{
      semver_text(manifest->version), manifest->notes, entry.value().url, entry.value().signature, {}});
}

namespace {
constexpr std::uint64_t kMaxReserve = 1ull << 30;
}  // namespace

Result<std::vector<std::uint8_t>> download_release(const Updater& updater, const UpdateRelease& release,
                                                   const DownloadObserver& on_chunk) {
  std::vector<std::uint8_t> buffer;
  std::optional<std::uint64_t> length;
  auto head = http_get(
      request_for(updater, release.download_url, release.headers, "application/octet-stream"),
      [&](const HttpHead& h) {
        length = h.content_length;
        // One allocation for an announced body, instead of copies at each growth (and twice its
        // size held meanwhile). Up to a bound: an untrue length cannot claim more than that.
        if (h.status >= 200 && h.status <= 299 && length)
          buffer.reserve(std::min<std::uint64_t>(*length, kMaxReserve));
        return h.status >= 200 && h.status <= 299;
      },
      [&](std::span<const std::uint8_t> chunk) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        if (on_chunk) on_chunk(length, chunk.size());
      });
  if (!head) return Error{head.error()};
  const long status = head.value().status;
  if (status < 200 || status > 299) {
    std::string text = "Download request failed with status: " + std::to_string(status);
    if (auto reason = http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return make_error("`" + text + "`");
  }
  return buffer;
}

}  // namespace palvorn
