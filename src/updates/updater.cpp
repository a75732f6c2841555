/*
 * Checks a server for a newer release and fetches its installer. updater_build validates the
 * settings once and parses the running version into the Updater that the other two calls read and
 * do not change. updater_check turns the endpoints into at most one UpdateRelease, and
 * download_release takes that release and streams it into an InstallerFile. Both make their
 * requests through request_for, so user agent, CA file and stall limits are the same for manifest
 * and installer, while size limits are set per request.
 */
#include "updates/updater.hpp"

#include <algorithm>

#include "updates/http.hpp"
#include "updates/manifest.hpp"
#include "updates/progress.hpp"

namespace palvorn {
namespace {

// The size test comes first because the comparison may read seven characters. Only the header's
// side is lowered, so "ACCEPT: x" matches while the literal must stay lower case.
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
  // A caller's own Accept header wins; the default is added only when there is none.
  if (!has_accept(headers)) headers.push_back(std::string("Accept: ") + accept);
  HttpRequest request{std::move(url), std::move(headers), kUpdaterUserAgent, updater.settings.ca_file};
  request.stall_window = updater.settings.stall_window;
  request.stall_min_bytes = updater.settings.stall_min_bytes;
  return request;
}

}  // namespace

Result<Updater> updater_build(UpdaterSettings settings) {
  // An empty list passes here; updater_check then ends in its generic error.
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
  // Later failures overwrite earlier ones, so the caller sees the most recent text.
  std::optional<std::string> last_error;
  std::optional<UpdateManifest> manifest;
  for (const auto& endpoint : s.endpoints) {
    const std::string url = fill_endpoint(endpoint, s.current_version, s.target, s.arch, s.bundle_kind);
    std::string body;
    HttpRequest request = request_for(updater, url, {}, "application/json");
    request.max_body = s.max_manifest_bytes;
    request.what = "the release JSON";
    // Computed inside the loop, so each endpoint gets its own full time.
    request.deadline = std::chrono::steady_clock::now() + s.manifest_deadline;
    auto head = http_get(request, nullptr, [&body](std::span<const std::uint8_t> chunk) {
      body.append(chunk.begin(), chunk.end());
      return true;
    });
    if (!head) {
      last_error = head.error();
      continue;
    }
    const long status = head.value().status;
    // 204 ends the whole check; the remaining endpoints are not asked.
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

  // Runs before the version test, so a manifest without an entry for this platform is an error
  // even when its version is not newer.
  auto entry = select_platform(*manifest, platform_keys(s.target, s.arch, s.bundle_kind));
  if (!entry) return Error{entry.error()};
  if (compare_semver(manifest->version, updater.current) <= 0) return std::optional<UpdateRelease>{};
  return std::optional<UpdateRelease>(UpdateRelease{
      semver_text(manifest->version), manifest->notes, entry.value().url, entry.value().signature, {}});
}

Result<std::shared_ptr<InstallerFile>> download_release(const Updater& updater, const UpdateRelease& release,
                                                        const DownloadObserver& on_chunk) {
  if (!updater.settings.download_folder) return make_error("failed to create temporary directory");
  auto file = InstallerFile::create(*updater.settings.download_folder);
  if (!file) return file;
  InstallerFile& out = *file.value();
  std::optional<std::uint64_t> length;
  std::optional<std::string> write_error;
  HttpRequest request =
      request_for(updater, release.download_url, release.headers, "application/octet-stream");
  request.max_body = updater.settings.max_installer_bytes;
  request.what = "the installer";
  auto head = http_get(
      request,
      [&](const HttpHead& h) {
        length = h.content_length;
        return h.status >= 200 && h.status <= 299;
      },
      [&](std::span<const std::uint8_t> chunk) {
        if (auto ok = out.append(chunk); !ok) {
          write_error = ok.error();  // the disk is full, say
          return false;
        }
        if (on_chunk) on_chunk(length, chunk.size());
        return true;
      });
  // The write error goes first, so a full disk is reported as such and not by whatever http_get
  // returns for the stopped transfer.
  if (write_error) return make_error(*write_error);
  if (!head) return Error{head.error()};
  const long status = head.value().status;
  // The head callback only tells http_get about the status; the text for a refused download is
  // made here.
  if (status < 200 || status > 299) {
    std::string text = "Download request failed with status: " + std::to_string(status);
    if (auto reason = http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return make_error("`" + text + "`");
  }
  if (auto ok = out.finish(); !ok) return Error{ok.error()};
  return file;
}

}  // namespace palvorn
