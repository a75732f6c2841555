#include "downloads/naming.hpp"

#include <cstdint>

#include "downloads/utf8.hpp"

namespace palvorn {

namespace fs = std::filesystem;
using downloads_detail::is_valid_utf8;

std::pair<std::string, std::string> split_download_name(const std::string& name) {
  if (name == "..") return {name, ""};
  const auto dot = name.rfind('.');
  // No full stop, or only a leading one (.profile): no extension.
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

namespace {

// Whether the code point would be saved as '_': C0 controls, DEL, C1 controls, and the
// bidirectional formatting characters (LRM, RLM, ALM, embeddings and overrides, isolates).
bool replaced_in_names(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string sanitize_download_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    // The caller checked that the name is UTF-8: the lead byte gives the length.
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len && i + k < name.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (replaced_in_names(cp)) {
      out += '_';
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

DownloadTarget choose_download_target(const fs::path& proposed,
                                      const std::optional<fs::path>& downloads_folder,
                                      const std::function<bool(const fs::path&)>& is_taken) {
  std::string name = proposed.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "download";
  name = sanitize_download_name(name);

  fs::path folder;
  if (downloads_folder && !downloads_folder->empty()) {
    folder = *downloads_folder;
  } else if (proposed.has_parent_path()) {
    folder = proposed.parent_path();
  }

  const fs::path first = folder / name;
  if (!is_taken(first)) return {first, true};

  auto [stem, ext] = split_download_name(name);
  for (int i = 2; i <= 999; ++i) {
    fs::path candidate = folder / (stem + " (" + std::to_string(i) + ")" + ext);
    if (!is_taken(candidate)) return {candidate, true};
  }
  return {first, false};
}

bool exists_on_disk(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a link that points nowhere still holds the name, and writing through it
  // would land outside the folder.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return false;
  return status.type() != fs::file_type::not_found;
}

}  // namespace palvorn
