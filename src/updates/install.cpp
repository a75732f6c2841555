#include "updates/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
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

Result<std::filesystem::path> write_private_file(const std::filesystem::path& folder, InstallerKind kind,
                                                 std::span<const std::uint8_t> bytes) {
  std::string pattern = (folder / "installer-XXXXXX").string() + suffix_of(kind);
  const int suffix_len = static_cast<int>(std::strlen(suffix_of(kind)));
  const int fd = mkstemps(pattern.data(), suffix_len);  // mode 0600
  if (fd < 0) return make_error(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_error(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return make_error(errno_text(errno));
  return std::filesystem::path(pattern);
}

bool has_installer_extension(std::string_view name) {
  for (std::string_view ext : {".exe", ".msi", ".deb"}) {
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
  }
  return false;
}

// The archive's first entry whose name ends in an installer extension.
Result<std::vector<std::uint8_t>> extract_from_zip(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_error_fini(&error);
  std::optional<Result<std::vector<std::uint8_t>>> found;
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
    std::vector<std::uint8_t> out(st.size);
    const zip_int64_t n = zip_fread(file, out.data(), out.size());
    found = n == static_cast<zip_int64_t>(out.size())
                ? Result<std::vector<std::uint8_t>>(std::move(out))
                : Result<std::vector<std::uint8_t>>(make_error(zip_file_strerror(file)));
    zip_fclose(file);
  }
  zip_discard(archive);  // also frees the source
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
  std::span<const std::uint8_t> bytes = update.bytes;
  std::vector<std::uint8_t> extracted;
  InstallerKind kind = recognise_installer(bytes);
  if (kind == InstallerKind::zip) {
    auto inner = extract_from_zip(bytes);
    if (!inner) return Error{inner.error()};
    extracted = std::move(inner).value();
    bytes = extracted;
    kind = recognise_installer(bytes);
  }
  if (kind == InstallerKind::invalid || kind == InstallerKind::zip)
    return make_error("invalid updater binary format");

  auto folder = make_private_folder();
  if (!folder) return Error{folder.error()};
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove_all(folder.value(), ec);
  };
  auto file = write_private_file(folder.value(), kind, bytes);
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
