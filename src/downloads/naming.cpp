#include "downloads/naming.hpp"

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

DownloadTarget choose_download_target(const fs::path& proposed,
                                      const std::optional<fs::path>& downloads_folder,
                                      const std::function<bool(const fs::path&)>& is_taken) {
  std::string name = proposed.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "download";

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
