#include "updates/installer_file.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace palvorn {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::shared_ptr<InstallerFile>> InstallerFile::create() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string folder = (base / "palvorn-download-XXXXXX").string();
  if (!mkdtemp(folder.data())) return make_error("failed to create temporary directory");  // 0700
  std::string file = (std::filesystem::path(folder) / "installer-XXXXXX").string();
  const int fd = mkstemp(file.data());  // 0600
  if (fd < 0) {
    const int err = errno;
    std::filesystem::remove_all(folder, ec);
    return make_error(errno_text(err));
  }
  return std::shared_ptr<InstallerFile>(new InstallerFile(folder, file, fd));
}

InstallerFile::~InstallerFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

Result<void> InstallerFile::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return make_error(errno_text(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> InstallerFile::finish() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0) return make_error(errno_text(errno));
  if (!synced) return make_error(errno_text(err));
  return {};
}

Result<std::shared_ptr<InstallerFile>> installer_file_holding(std::span<const std::uint8_t> bytes) {
  auto file = InstallerFile::create();
  if (!file) return file;
  if (auto ok = file.value()->append(bytes); !ok) return Error{ok.error()};
  if (auto ok = file.value()->finish(); !ok) return Error{ok.error()};
  return file;
}

}  // namespace palvorn
