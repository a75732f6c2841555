#include "downloads/verbatim_path.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

#include "downloads/utf8.hpp"

namespace palvorn {

namespace {

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return std::any_of(kReserved.begin(), kReserved.end(), [&](std::string_view r) {
    return r.size() == stem.size() && std::equal(r.begin(), r.end(), stem.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) ==
                    std::toupper(static_cast<unsigned char>(b));
           });
  });
}

// The name without its last extension; a lone leading full stop starts no extension.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_ordinary_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (utf16_units(name) > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_name(stem_of(name));
}

}  // namespace

std::string simplify_verbatim_path(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (!downloads_detail::is_valid_utf8(path)) return std::string(path);
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::string(path);
  const std::string_view rest = path.substr(kPrefix.size());
  // A drive letter, a colon and the root separator: "C:" alone would be relative to the drive's
  // current folder, which is not what the verbatim form means.
  if (rest.size() < 3 || !std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' ||
      rest[2] != '\\') {
    return std::string(path);
  }
  if (utf16_units(path) >= 261) return std::string(path);
  std::string_view components = rest.substr(3);
  while (!components.empty()) {
    const auto sep = components.find('\\');
    const std::string_view name = components.substr(0, sep);
    if (!is_ordinary_name(name)) return std::string(path);
    if (sep == std::string_view::npos) break;
    components = components.substr(sep + 1);
    if (components.empty()) return std::string(path);  // a trailing separator: an empty name
  }
  return std::string(rest);
}

}  // namespace palvorn
