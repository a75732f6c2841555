/*
 * Chooses and reserves a destination when a download starts, then records and announces the
 * outcome when it ends. Both steps share the Downloads object; the reservation made at the start
 * is not released here.
 */
#include "downloads/download_events.hpp"

#include "downloads/utf8.hpp"

namespace palvorn {

namespace fs = std::filesystem;

DownloadTarget on_download_requested(Downloads& downloads, const fs::path& proposed,
                                     const std::optional<fs::path>& downloads_folder) {
  const DownloadTarget target = choose_download_target(proposed, downloads_folder, [&](const fs::path& p) {
    return exists_on_disk(p) || downloads.is_reserved(p);
  });
  if (target.free) downloads.reserve(target.path);
  return target;
}

void on_download_finished(Downloads& downloads, const std::optional<fs::path>& path, bool ok,
                          const EmitDownloadEvent& emit_desktop_event) {
  nlohmann::json name = nullptr;
  if (path) {
    const std::string file_name = path->filename().string();
    // The name stays null when it is not UTF-8, because nlohmann::json throws when it dumps such a
    // string.
    if (!file_name.empty() && downloads_detail::is_valid_utf8(file_name)) name = file_name;
    if (ok) downloads.set_last(*path);
  }
  if (emit_desktop_event) emit_desktop_event("download", nlohmann::json{{"name", name}, {"ok", ok}});
}

}  // namespace palvorn
