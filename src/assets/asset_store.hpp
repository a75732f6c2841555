#pragma once
// The web assets built into the program (the loading page and its fonts), served at the local
// origin. Each file is stored as one brotli stream and unpacked anew on every request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palvorn {

// One file as the build embeds it (see cmake/EmbedAssets.cmake).
struct EmbeddedAsset {
  std::string_view path;      // "/index.html": the file's path below the asset folder, with a leading "/"
  const unsigned char* data;  // the brotli stream
  std::size_t size;
  std::size_t unpacked_size;
};

struct Asset {
  std::string bytes;
  std::string_view mime_type;
};

// The MIME type the local origin serves a path with, by its extension.
std::string_view mime_type_for(std::string_view path);

class AssetStore {
 public:
  // `entries` must outlive the store (the generated tables are static).
  explicit AssetStore(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The asset at `path`; without one, the first of path + ".html", path + "/index.html" and
  // "/index.html" that exists. nullopt when none does (or a stored stream is damaged).
  std::optional<Asset> get(std::string_view path) const;

  // Whether a file is stored at exactly `path`.
  bool contains(std::string_view path) const { return find(path) != nullptr; }

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  std::span<const EmbeddedAsset> entries_;
};

}  // namespace palvorn
