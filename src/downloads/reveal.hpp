#pragma once
// Showing the last downloaded file selected in the file manager.

#include <filesystem>
#include <string>

#include "downloads/downloads.hpp"
#include "downloads/file_manager.hpp"
#include "util/result.hpp"

namespace palvorn {

// "file://" and the absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// Shows `path` selected in its folder, after the checks that make the request meaningful.
Result<void> reveal_path(const std::filesystem::path& path, FileManager& file_manager);

// The command body: "no_download" before any download succeeded, else the reveal's outcome.
Result<void> reveal_download(Downloads& downloads, FileManager& file_manager);

}  // namespace palvorn
