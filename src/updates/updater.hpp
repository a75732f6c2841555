#pragma once
// The updater component: built from the configuration's updater settings, it fetches the release
// manifest, decides whether the release is newer and downloads its installer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updates/installer_file.hpp"
#include "updates/semver.hpp"
#include "util/result.hpp"

namespace palvorn {

// Everything the updater is given. Start-up fills it from the built-in configuration; a test
// build also names the CA that its local update server's certificate chains to.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string install_mode = "passive";
  std::vector<std::string> installer_args;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_kind = "unknown";  // the package's installer kind
  std::optional<std::string> ca_file;

  // Where the downloaded installer waits for its install: the client's cache folder. No download
  // is made without one.
  std::optional<std::filesystem::path> download_folder;

  // Bounds of one check, so that no server can hold memory, the disk or the check itself for
  // long. A manifest is a few hundred bytes; installers are tens of megabytes.
  std::uint64_t max_manifest_bytes = 4ull << 20;
  std::uint64_t max_installer_bytes = 1ull << 30;
  // The manifest's request alone.
  std::chrono::milliseconds manifest_deadline = std::chrono::seconds(60);
  // Fewer bytes than this in any such window end a transfer (about 34 bytes a second). An
  // installer that keeps coming faster than that is never cut off, however slow the link.
  std::chrono::milliseconds stall_window = std::chrono::seconds(30);
  std::uint64_t stall_min_bytes = 1024;
};

// The updater component's own user agent.
inline constexpr const char* kUpdaterUserAgent = "palvorn-updater/1.0";

struct UpdateRelease {
  std::string version;  // canonical semantic version
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::vector<std::string> headers;  // request headers of the download; none are configured
};

struct Updater {
  UpdaterSettings settings;
  SemVer current;
};

// Fails with the updater's texts: a non-https endpoint, a current version that does not parse.
Result<Updater> updater_build(UpdaterSettings settings);

// None when the server has nothing newer (204, or a version not above the running one).
Result<std::optional<UpdateRelease>> updater_check(const Updater& updater);

// Streams the installer into a private file in the download folder; `on_chunk` sees the length (after the
// Content-Length rule) and the size of each chunk as it is written.
using DownloadObserver = std::function<void(std::optional<std::uint64_t> length, std::uint64_t chunk_size)>;
Result<std::shared_ptr<InstallerFile>> download_release(const Updater& updater, const UpdateRelease& release,
                                                        const DownloadObserver& on_chunk);

}  // namespace palvorn
