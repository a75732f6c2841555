#include "downloads/naming.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "downloads/utf8.hpp"

namespace palvorn {

namespace fs = std::filesystem;
using downloads_detail::is_valid_utf8;
using downloads_detail::utf8_prefix;

std::pair<std::string, std::string> split_download_name(const std::string& name) {
  if (name == "..") return {name, ""};
  const auto dot = name.rfind('.');
  // No full stop, or only a leading one (.profile): no extension.
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

namespace {

struct CodePointRange {
  std::uint32_t first, last;
};

// Saved as '_', in ascending order: the controls (C0, DEL, C1), the line and paragraph separators,
// and Unicode's format characters (general category Cf), which show nothing or change how the text
// around them shows.
constexpr CodePointRange kReplacedInNames[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool replaced_in_names(std::uint32_t cp) {
  const auto* it = std::lower_bound(std::begin(kReplacedInNames), std::end(kReplacedInNames), cp,
                                    [](const CodePointRange& r, std::uint32_t c) { return r.last < c; });
  return it != std::end(kReplacedInNames) && it->first <= cp;
}

// Room for one code point of the stem.
constexpr std::size_t kShortestStemBytes = 4;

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

  // Plain names, not structured bindings: clang 14 does not let the lambda below capture those.
  const auto parts = split_download_name(name);
  const std::string& stem = parts.first;
  const std::string& ext = parts.second;
  // The name with `number` (empty for the plain one) before the extension, shortened to fit: the
  // stem loses its end, never the number or the extension. An extension that leaves no room for
  // one character of stem would leave a name that is all extension (".txt" hides itself): then
  // the whole name is cut instead.
  const auto fitted = [&](const std::string& number) {
    std::string fit;
    if (stem.size() + number.size() + ext.size() <= kDownloadNameMaxBytes) {
      fit = stem + number + ext;
    } else if (ext.size() + number.size() + kShortestStemBytes <= kDownloadNameMaxBytes) {
      fit = std::string(utf8_prefix(stem, kDownloadNameMaxBytes - number.size() - ext.size())) + number + ext;
    } else {
      fit = std::string(utf8_prefix(name, kDownloadNameMaxBytes - number.size())) + number;
    }
    return folder / fit;
  };

  const fs::path first = fitted("");
  if (!is_taken(first)) return {first, true};

  for (int i = 2; i <= 999; ++i) {
    fs::path candidate = fitted(" (" + std::to_string(i) + ")");
    if (!is_taken(candidate)) return {candidate, true};
  }
  return {first, false};
}

bool exists_on_disk(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a link that points nowhere still holds the name, and writing through it
  // would land outside the folder.
  const auto status = fs::symlink_status(path, ec);
  // Only a name that is certainly unused is free: any other failure (a name too long, a folder
  // that cannot be searched, a loop of links) would fail the download at the same path.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

}  // namespace palvorn
