/*
 * Answers a request path with an embedded file, unpacked and labelled with a MIME type.
 * AssetStore::get tries the path and its fallbacks through find, then hands the entry to unpack.
 * The type comes from the path of the entry that matched, not from the requested one, so
 * "/missing.png" answered by "/index.html" is labelled text/html.
 */
#include "assets/asset_store.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace palvorn {
namespace {

std::optional<std::string> unpack(const EmbeddedAsset& asset) {
  std::string out(asset.unpacked_size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out. A short
  // stream can therefore decode successfully and is caught only by comparing this count.
  std::size_t decoded = out.size();
  // The recorded size is exact: a stream that unpacks to more or to less is damaged.
  auto result =
      BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.unpacked_size) return std::nullopt;
  return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".html", "text/html"},
      {".woff2", "font/woff2"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  }};
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The suffix keeps its dot and is compared case-sensitively: "/app.min.js" gives ".js", while
    // "/LOGO.PNG" gives ".PNG" and gets the default type.
    std::string_view ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// Scans in table order, so the first of two equal paths wins. The pointer refers into the table
// itself.
const EmbeddedAsset* AssetStore::find(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::optional<Asset> AssetStore::get(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) entry = find(std::string(path) + ".html");
  if (entry == nullptr) entry = find(std::string(path) + "/index.html");
  if (entry == nullptr) entry = find("/index.html");
  if (entry == nullptr) return std::nullopt;
  auto bytes = unpack(*entry);
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), mime_type_for(entry->path)};
}

}  // namespace palvorn
