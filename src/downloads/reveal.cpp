/*
 * Turns a stored path into a file URI and asks the file manager to select it. reveal_download
 * takes the last successful path, reveal_path checks and normalizes it, and file_uri encodes it.
 * Each failed check calls done itself and returns, so done is handed on only once the checks pass.
 */
#include "downloads/reveal.hpp"

#include <system_error>
#include <utility>

namespace palvorn {

namespace fs = std::filesystem;

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that bytes from 0x80 up still give table indexes 0 to 15: 0xC3 becomes %C3, a
  // space %20.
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

void reveal_path(const fs::path& path, FileManager& file_manager, FileManager::Done done,
                 std::chrono::milliseconds deadline) {
  if (path.empty()) return done(make_error("cannot make an empty path absolute"));
  if (path.native().find('\0') != std::string::npos) {
    return done(make_error("strings passed to WinAPI cannot contain NULs"));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return done(make_error(ec.message()));
  absolute = absolute.lexically_normal();

  // status follows links, so a link that points nowhere counts as missing; it runs before the
  // right-hand side reads ec.
  if (!fs::exists(fs::status(absolute, ec)) || ec) return done(make_error("path doesn't exist"));

  // The root has no folder to show it in.
  if (!absolute.has_relative_path()) return done(make_error("Path doesn't have a parent: " + absolute.string()));

  file_manager.show_items({file_uri(absolute)}, "", deadline, std::move(done));
}

void reveal_download(Downloads& downloads, FileManager& file_manager, FileManager::Done done,
                     std::chrono::milliseconds deadline) {
  const auto last = downloads.last();  // copied: the lock is not held across the reveal
  if (!last) return done(make_error("no_download"));
  reveal_path(*last, file_manager, std::move(done), deadline);
}

}  // namespace palvorn
