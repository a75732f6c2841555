#include "shell/download_hook_qt.hpp"

#include <QObject>
#include <QString>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <system_error>

namespace palvorn::shell {

namespace fs = std::filesystem;

namespace {
fs::path to_path(const QString& s) { return fs::path(s.toStdString()); }
QString to_qstring(const fs::path& p) { return QString::fromStdString(p.string()); }
}  // namespace

void install_download_hook(QWebEngineProfile* profile, std::shared_ptr<Downloads> downloads,
                           std::function<std::optional<fs::path>()> download_folder,
                           EmitDownloadEvent emit_desktop_event) {
  QObject::connect(
      profile, &QWebEngineProfile::downloadRequested, profile,
      [downloads, download_folder = std::move(download_folder),
       emit = std::move(emit_desktop_event)](QWebEngineDownloadRequest* request) {
        // The engine's own file name has its numbering already; the plain suggestion is what
        // our naming starts from.
        const fs::path proposed =
            to_path(request->downloadDirectory()) / to_path(request->suggestedFileName());
        const DownloadTarget target =
            on_download_requested(*downloads, proposed, download_folder ? download_folder() : std::nullopt);
        if (!target.free) {
          // Not accepted, so the engine drops it; the page still learns it failed.
          on_download_finished(*downloads, target.path, false, emit);
          return;
        }
        const fs::path folder = target.path.parent_path();
        std::error_code ec;
        if (!folder.empty()) fs::create_directories(folder, ec);  // a failure shows as a failed download
        request->setDownloadDirectory(to_qstring(folder));
        request->setDownloadFileName(to_qstring(target.path.filename()));
        QObject::connect(request, &QWebEngineDownloadRequest::isFinishedChanged, request,
                         [request, downloads, emit, reserved = target.path] {
                           if (!request->isFinished()) return;
                           downloads->release(reserved);
                           const bool ok = request->state() == QWebEngineDownloadRequest::DownloadCompleted;
                           const fs::path saved =
                               to_path(request->downloadDirectory()) / to_path(request->downloadFileName());
                           on_download_finished(*downloads, saved, ok, emit);
                         });
        request->accept();
      });
}

}  // namespace palvorn::shell
