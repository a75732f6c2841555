#pragma once
// What the web view's download hook does with the two events it gets for each download.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "downloads/downloads.hpp"
#include "downloads/naming.hpp"

namespace palvorn {

using EmitDownloadEvent = std::function<void(const std::string& kind, nlohmann::json data)>;

// A download is about to start; `proposed` is where the web view would save it. Answers where
// to save it; a free path is reserved in `downloads` until the hook releases it when the
// download ends. When every name is taken (`free` false) the download must be refused rather
// than overwrite a file, and reported as failed.
DownloadTarget on_download_requested(Downloads& downloads, const std::filesystem::path& proposed,
                                     const std::optional<std::filesystem::path>& downloads_folder);

// A download ended (`path` is where it was saved, when known): records a success as the last
// download and sends the page the event "download" {"name", "ok"}.
void on_download_finished(Downloads& downloads, const std::optional<std::filesystem::path>& path, bool ok,
                          const EmitDownloadEvent& emit_desktop_event);

}  // namespace palvorn
