#include "updates/installer_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace palvorn {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr const char* kFolderPrefix = "update-";
constexpr const char* kInstallerName = "installer";
// Held while a download folder is made and while leftovers are swept, so that a sweep never
// meets a folder whose installer is not open and locked yet.
constexpr const char* kLockName = "update.lock";
constexpr const char* kCreateFailed = "failed to create temporary directory";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Makes each missing folder of `folder` with mode 0700, as the base-directory rules ask.
void make_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (at == at.root_path()) continue;
    (void)::mkdir(at.c_str(), 0700);
  }
}

// The cache folder, made when missing, opened without following a link; it must be this user's,
// and is made private to this user when it is not.
Result<int> open_cache_folder(const std::filesystem::path& folder) {
  make_folders(folder);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return make_error(kCreateFailed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return make_error(kCreateFailed);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return make_error(kCreateFailed);
  return fd.release();
}

// The cache folder's lock, waited for when `wait`; -1 when it is not taken (busy, or a file
// system without locks).
int lock_cache_folder(int cache_fd, bool wait) {
  const int fd = ::openat(cache_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

InstallerFile::InstallerFile(std::filesystem::path folder, std::filesystem::path path, int fd)
    : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}

Result<std::shared_ptr<InstallerFile>> InstallerFile::create(const std::filesystem::path& cache_folder) {
  auto cache = open_cache_folder(cache_folder);
  if (!cache) return Error{cache.error()};
  Fd cache_fd(cache.value());
  Fd lock(lock_cache_folder(cache_fd.get(), true));

  std::string folder = (cache_folder / kFolderPrefix).string() + "XXXXXX";
  if (!::mkdtemp(folder.data())) return make_error(kCreateFailed);  // 0700
  const std::filesystem::path file = std::filesystem::path(folder) / kInstallerName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A new file: the lock fails only where the file system has none, and the download goes on.
  if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
  if (fd < 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return make_error(errno_text(err));
  }
  return std::shared_ptr<InstallerFile>(new InstallerFile(folder, file, fd));
}

InstallerFile::~InstallerFile() {
  // The folder goes before the lock does: no sweep can meet it half removed.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  if (fd_ >= 0) ::close(fd_);
}

Result<void> InstallerFile::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || finished_) return make_error(errno_text(EBADF));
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
  if (finished_) return {};
  finished_ = true;
  if (::fsync(fd_) != 0) return make_error(errno_text(errno));
  return {};
}

Result<int> InstallerFile::open_read_only() const {
  // The descriptor's own link in /proc opens the file it holds, not whatever has its name now.
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(errno_text(errno));
  return fd;
}

Result<bool> InstallerFile::unchanged() const {
  if (!finished_ || !verified_) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return make_error(errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != size_) return false;
  auto digest = content_digest_fd(fd_);
  if (!digest) return Error{digest.error()};
  return digest.value() == *verified_;
}

Result<std::shared_ptr<InstallerFile>> installer_file_holding(const std::filesystem::path& cache_folder,
                                                              std::span<const std::uint8_t> bytes) {
  auto file = InstallerFile::create(cache_folder);
  if (!file) return file;
  if (auto ok = file.value()->append(bytes); !ok) return Error{ok.error()};
  if (auto ok = file.value()->finish(); !ok) return Error{ok.error()};
  file.value()->set_verified(content_digest(bytes));
  return file;
}

void sweep_leftover_installers(const std::filesystem::path& cache_folder) {
  Fd cache(::open(cache_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (cache.get() < 0) return;
  struct stat st {};
  if (::fstat(cache.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  // Without the lock a folder being made could look abandoned: no sweep then, the next start's
  // will do. Nor does it wait for a download being set up elsewhere.
  Fd lock(lock_cache_folder(cache.get(), false));
  if (lock.get() < 0) return;

  const int listing = ::dup(cache.get());
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  std::vector<std::string> leftovers;
  std::vector<int> held;  // the leftovers' installers, locked until their folders are gone
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    // Only a real folder of this user's: a link, even one named like ours, is never followed.
    Fd folder(::openat(cache.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) continue;
    struct stat folder_st {};
    if (::fstat(folder.get(), &folder_st) != 0 || folder_st.st_uid != ::geteuid()) continue;
    const int installer =
        ::openat(folder.get(), kInstallerName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (installer < 0) {
      // A folder left before its installer was made; anything else it cannot tell is left alone.
      if (errno == ENOENT) leftovers.push_back(name);
      continue;
    }
    // A running client holds its installer locked.
    if (::flock(installer, LOCK_EX | LOCK_NB) != 0) {
      ::close(installer);
      continue;
    }
    leftovers.push_back(name);
    held.push_back(installer);
  }
  ::closedir(dir);
  for (const auto& name : leftovers) {
    std::error_code ec;
    std::filesystem::remove_all(cache_folder / name, ec);  // links inside are removed, not followed
  }
  for (int fd : held) ::close(fd);
}

}  // namespace palvorn
