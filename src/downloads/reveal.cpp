#include "downloads/reveal.hpp"

#include <system_error>

namespace palvorn {

namespace fs = std::filesystem;

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute.native()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

Result<void> reveal_path(const fs::path& path, FileManager& file_manager) {
  if (path.empty()) return make_error("cannot make an empty path absolute");
  if (path.native().find('\0') != std::string::npos) {
    return make_error("strings passed to WinAPI cannot contain NULs");
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return make_error(ec.message());
  absolute = absolute.lexically_normal();

  if (!fs::exists(fs::status(absolute, ec)) || ec) return make_error("path doesn't exist");

  // The root has no folder to show it in.
  if (!absolute.has_relative_path()) return make_error("Path doesn't have a parent: " + absolute.string());

  return file_manager.show_items({file_uri(absolute)}, "");
}

Result<void> reveal_download(Downloads& downloads, FileManager& file_manager) {
  const auto last = downloads.last();  // copied: the lock is not held across the reveal
  if (!last) return make_error("no_download");
  return reveal_path(*last, file_manager);
}

}  // namespace palvorn
