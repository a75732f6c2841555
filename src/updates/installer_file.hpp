#pragma once
// A downloaded installer on disk rather than in memory: one file in a fresh private folder
// (mode 0700, the file 0600), removed with the folder when the last owner lets go.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace palvorn {

class InstallerFile {
 public:
  // An empty file, open for appending.
  static Result<std::shared_ptr<InstallerFile>> create();
  ~InstallerFile();
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // Appends `bytes`; the error is the system's text.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Flushes the file to disk and closes it; nothing can be appended afterwards.
  Result<void> finish();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  InstallerFile(std::filesystem::path folder, std::filesystem::path path, int fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// `bytes` as a finished installer file.
Result<std::shared_ptr<InstallerFile>> installer_file_holding(std::span<const std::uint8_t> bytes);

}  // namespace palvorn
