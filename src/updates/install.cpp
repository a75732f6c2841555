#include "updates/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

namespace palvorn {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Copies what `read` yields into a new file at `target` (mode 0600), flushed to disk; the file
// stays open (read and write, close-on-exec) and its descriptor is the result.
Result<int> write_stream(const std::filesystem::path& target,
                         const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read) {
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text(errno));
  auto fail = [fd](std::string text) -> Result<int> {
    ::close(fd);
    return make_error(std::move(text));
  };
  std::vector<std::uint8_t> piece(1 << 20);
  for (;;) {
    auto n = read(piece);
    if (!n) return fail(n.error());
    if (n.value() == 0) break;
    std::span<const std::uint8_t> left(piece.data(), n.value());
    while (!left.empty()) {
      const ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      left = left.subspan(static_cast<std::size_t>(w));
    }
  }
  if (::fsync(fd) != 0) return fail(errno_text(errno));
  return fd;
}

// The first bytes of the file behind `fd`, enough to recognise it.
Result<std::vector<std::uint8_t>> head_of(int fd) {
  std::vector<std::uint8_t> head(64);
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// A read-only descriptor of the file behind `fd`, through its link in /proc.
Result<int> reopen_read_only(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int out = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (out < 0) return make_error(errno_text(errno));
  return out;
}

bool has_installer_extension(std::string_view name) {
  for (std::string_view ext : {".exe", ".msi", ".deb"}) {
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
  }
  return false;
}

// Writes the archive's first entry whose name ends in an installer extension to `target`, read
// as it comes rather than by the size the archive declares for it. `archive_fd` is the archive,
// read-only; it is closed here. The result is the open descriptor of `target`.
Result<int> extract_from_zip(int archive_fd, const std::filesystem::path& target) {
  int error_code = 0;
  zip_t* archive = zip_fdopen(archive_fd, 0, &error_code);
  if (!archive) {
    ::close(archive_fd);  // left open by a failed zip_fdopen
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  std::optional<Result<int>> found;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && !found; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      continue;
    if (!has_installer_extension(st.name)) continue;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (!file) {
      found = make_error(zip_strerror(archive));
      break;
    }
    std::uint64_t total = 0;
    found = write_stream(target, [&](std::span<std::uint8_t> piece) -> Result<std::size_t> {
      const zip_int64_t n = zip_fread(file, piece.data(), piece.size());
      if (n < 0) return make_error(zip_file_strerror(file));
      total += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    });
    if (found->ok() && total != st.size) {
      ::close(found->value());
      found = make_error("the archive's entry is not the size it declares");
    }
    zip_fclose(file);
  }
  zip_discard(archive);  // closes archive_fd
  if (!found) return make_error("binary for the current target not found in the archive");
  return std::move(*found);
}

}  // namespace

InstallerKind recognise_installer(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kMsi[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
      ((bytes[2] == 3 && bytes[3] == 4) || (bytes[2] == 5 && bytes[3] == 6) ||
       (bytes[2] == 7 && bytes[3] == 8)))
    return InstallerKind::zip;
  if (starts_with(bytes, std::string_view("PK00PK\x03\x04", 8))) return InstallerKind::zip;
  if (starts_with(bytes, "MZ")) return InstallerKind::exe;
  if (bytes.size() >= sizeof kMsi && std::memcmp(bytes.data(), kMsi, sizeof kMsi) == 0)
    return InstallerKind::msi;
  if (starts_with(bytes, "!<arch>\ndebian-binary")) return InstallerKind::deb;
  return InstallerKind::invalid;
}

Result<void> install_update(const PendingUpdate& update, InstallerLauncher& launcher) {
  if (!update.installer) return make_error("invalid updater binary format");
  const InstallerFile& pending = *update.installer;
  auto head = head_of(pending.fd());
  if (!head) return Error{head.error()};
  InstallerKind kind = recognise_installer(head.value());
  if (kind == InstallerKind::invalid) return make_error("invalid updater binary format");

  // The installer started: the pending file itself, or the entry extracted beside it.
  Result<int> installer = make_error("invalid updater binary format");
  std::optional<std::filesystem::path> extracted;
  if (kind == InstallerKind::zip) {
    auto archive = pending.open_read_only();
    if (!archive) return Error{archive.error()};
    extracted = pending.folder() / "extracted";
    std::error_code ec;
    std::filesystem::remove(*extracted, ec);  // what an earlier, failed install left
    auto written = extract_from_zip(archive.value(), *extracted);
    if (written) {
      auto inner = head_of(written.value());
      kind = inner ? recognise_installer(inner.value()) : InstallerKind::invalid;
      if (kind != InstallerKind::invalid && kind != InstallerKind::zip)
        installer = reopen_read_only(written.value());
      ::close(written.value());
    } else {
      installer = Error{written.error()};
    }
  } else {
    installer = pending.open_read_only();
  }
  auto discard = [&] {
    if (installer) ::close(installer.value());
    std::error_code ec;
    if (extracted) std::filesystem::remove(*extracted, ec);
  };
  if (!installer) {
    discard();
    return Error{installer.error()};
  }
  if (update.cleanup) update.cleanup();
  InstallerStart start{
      kind, installer.value(), update.install_mode, update.installer_args, update.relaunch, update.app_args};
  auto started = launcher.start(start);
  // The installer holds a descriptor of its own.
  discard();
  return started;
}

}  // namespace palvorn
