#pragma once
// A downloaded installer on disk rather than in memory. It waits for its install in the client's
// cache folder, where the cleaners of temporary folders do not reach: one private folder per
// download (mode 0700) holding the file "installer" (0600), removed when the last owner lets go.
// The file stays open from its first byte to the install: it is verified and installed through
// that descriptor, never reopened by name, and the descriptor's lock tells a later start that the
// folder is still in use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "updates/signature.hpp"
#include "util/result.hpp"

namespace palvorn {

class InstallerFile {
 public:
  // An empty file in a fresh folder inside `cache_folder` (made, private to this user, when missing).
  static Result<std::shared_ptr<InstallerFile>> create(const std::filesystem::path& cache_folder);
  ~InstallerFile();
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // Appends `bytes`; the error is the system's text.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Flushes the file to disk; nothing can be appended afterwards. The file stays open.
  Result<void> finish();

  // The descriptor (read and write, close-on-exec) held since the first byte; read it with pread.
  int fd() const { return fd_; }
  // A new read-only, close-on-exec descriptor of the same file, whatever its name now holds.
  Result<int> open_read_only() const;
  // Records the digest of the bytes found verified (see verify_update_signature_fd).
  void set_verified(const ContentDigest& digest) { verified_ = digest; }
  // Whether the file still holds exactly the bytes that were verified (read through the held
  // descriptor): false once something truncated or overwrote it, or when none were. The error
  // is the system's text when it cannot be read.
  Result<bool> unchanged() const;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t size() const { return size_; }

 private:
  InstallerFile(std::filesystem::path folder, std::filesystem::path path, int fd);
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool finished_ = false;
  std::uint64_t size_ = 0;
  std::optional<ContentDigest> verified_;
};

// `bytes` as a finished installer file in `cache_folder`, taken as verified.
Result<std::shared_ptr<InstallerFile>> installer_file_holding(const std::filesystem::path& cache_folder,
                                                              std::span<const std::uint8_t> bytes);

// Removes the download folders that earlier runs left in `cache_folder` (a crash, a fatal exit).
// A folder whose installer a running client (a second instance, say) still holds is left alone,
// and nothing else in or outside `cache_folder` is touched.
void sweep_leftover_installers(const std::filesystem::path& cache_folder);

}  // namespace palvorn
