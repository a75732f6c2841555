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

const char* suffix_of(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::exe:
      return ".exe";
    case InstallerKind::msi:
      return ".msi";
    case InstallerKind::deb:
      return ".deb";
    default:
      return "";
  }
}

// A fresh folder only this user can enter.
Result<std::filesystem::path> make_private_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "palvorn-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return make_error("failed to create temporary directory");
  return std::filesystem::path(pattern);  // mkdtemp makes it 0700
}

// A fresh name for the installer in `folder`, ending in the kind's suffix; nothing is there yet.
Result<std::filesystem::path> fresh_name(const std::filesystem::path& folder, InstallerKind kind) {
  std::string pattern = (folder / "installer-XXXXXX").string() + suffix_of(kind);
  const int fd = mkstemps(pattern.data(), static_cast<int>(std::strlen(suffix_of(kind))));
  if (fd < 0) return make_error(errno_text(errno));
  ::close(fd);
  ::unlink(pattern.c_str());  // the folder is ours alone: the name stays free
  return std::filesystem::path(pattern);
}

// Copies what `read` yields into a new file at `target` (mode 0600), flushed to disk.
Result<void> write_stream(const std::filesystem::path& target,
                          const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text(errno));
  std::vector<std::uint8_t> piece(1 << 20);
  for (;;) {
    auto n = read(piece);
    if (!n) {
      ::close(fd);
      return Error{n.error()};
    }
    if (n.value() == 0) break;
    std::span<const std::uint8_t> left(piece.data(), n.value());
    while (!left.empty()) {
      const ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return make_error(errno_text(err));
      }
      left = left.subspan(static_cast<std::size_t>(w));
    }
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error(errno_text(err));
  }
  if (::close(fd) != 0) return make_error(errno_text(errno));
  return {};
}

// The installer's own name in `folder` for the downloaded `source`: the same file under a
// second name (the pending update keeps its own), or a copy where no link can be made.
Result<std::filesystem::path> place_installer(const std::filesystem::path& source,
                                              const std::filesystem::path& folder, InstallerKind kind) {
  auto target = fresh_name(folder, kind);
  if (!target) return target;
  if (::link(source.c_str(), target.value().c_str()) == 0) return target;
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(errno_text(errno));
  auto copied = write_stream(target.value(), [fd](std::span<std::uint8_t> piece) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return make_error(errno_text(errno));
    }
  });
  ::close(fd);
  if (!copied) return Error{copied.error()};
  return target;
}

// The first bytes of `file`, enough to recognise it.
Result<std::vector<std::uint8_t>> head_of(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(errno_text(errno));
  std::vector<std::uint8_t> head(64);
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

bool has_installer_extension(std::string_view name) {
  for (std::string_view ext : {".exe", ".msi", ".deb"}) {
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
  }
  return false;
}

// Writes the archive's first entry whose name ends in an installer extension to `target`, read
// as it comes rather than by the size the archive declares for it.
Result<void> extract_from_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target) {
  int error_code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error_code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  std::optional<Result<void>> found;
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
    if (found->ok() && total != st.size) found = make_error("the archive's entry is not the size it declares");
    zip_fclose(file);
  }
  zip_discard(archive);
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
  const std::filesystem::path& source = update.installer->path();
  auto head = head_of(source);
  if (!head) return Error{head.error()};
  InstallerKind kind = recognise_installer(head.value());
  if (kind == InstallerKind::invalid) return make_error("invalid updater binary format");

  auto folder = make_private_folder();
  if (!folder) return Error{folder.error()};
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove_all(folder.value(), ec);
  };
  Result<std::filesystem::path> file = make_error("invalid updater binary format");
  if (kind == InstallerKind::zip) {
    const std::filesystem::path extracted = folder.value() / "extracted";
    auto done = extract_from_zip(source, extracted);
    if (!done) {
      discard();
      return done;
    }
    auto inner = head_of(extracted);
    kind = inner ? recognise_installer(inner.value()) : InstallerKind::invalid;
    if (kind != InstallerKind::invalid && kind != InstallerKind::zip) {
      file = fresh_name(folder.value(), kind);
      if (file) {
        std::error_code ec;
        std::filesystem::rename(extracted, file.value(), ec);
        if (ec) file = make_error(ec.message());
      }
    }
  } else {
    file = place_installer(source, folder.value(), kind);
  }
  if (!file) {
    discard();
    return Error{file.error()};
  }
  if (update.cleanup) update.cleanup();
  InstallerStart start{kind,
                       file.value(),
                       folder.value(),
                       update.install_mode,
                       update.installer_args,
                       update.relaunch,
                       update.app_args};
  auto started = launcher.start(start);
  if (!started) {
    discard();
    return started;
  }
  return {};
}

}  // namespace palvorn
