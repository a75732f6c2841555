#pragma once
// Showing the last downloaded file selected in the file manager.

#include <chrono>
#include <filesystem>
#include <string>

#include "downloads/downloads.hpp"
#include "downloads/file_manager.hpp"
#include "util/result.hpp"

namespace palvorn {

// "file://" and the absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// How long the file manager has to answer; it may have to be started first.
inline constexpr std::chrono::milliseconds kRevealDeadline{5000};

// Shows `path` selected in its folder, after the checks that make the request meaningful.
// `done` gets the outcome: at once for a failed check, else when the file manager answered or
// `deadline` passed, without ever waiting on the calling thread.
void reveal_path(const std::filesystem::path& path, FileManager& file_manager, FileManager::Done done,
                 std::chrono::milliseconds deadline = kRevealDeadline);

// The command body: "no_download" before any download succeeded, else the reveal's outcome.
void reveal_download(Downloads& downloads, FileManager& file_manager, FileManager::Done done,
                     std::chrono::milliseconds deadline = kRevealDeadline);

}  // namespace palvorn
