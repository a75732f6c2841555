#pragma once
// The web engine's download requests, handed to the download rules: every download is saved
// into the download folder without a dialog, under a name that takes no existing file, and
// the page hears of each one's end.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "downloads/download_events.hpp"
#include "downloads/downloads.hpp"

class QWebEngineProfile;

namespace palvorn::shell {

// `download_folder` is asked on every download (the user may change it while the client runs);
// none falls back to the engine's proposed folder.
void install_download_hook(QWebEngineProfile* profile, std::shared_ptr<Downloads> downloads,
                           std::function<std::optional<std::filesystem::path>()> download_folder,
                           EmitDownloadEvent emit_desktop_event);

}  // namespace palvorn::shell
