#include "shell/download_hook_qt.hpp"

#include <QObject>
#include <QString>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <map>
#include <system_error>

namespace palvorn::shell {

namespace fs = std::filesystem;

namespace {
fs::path to_path(const QString& s) { return fs::path(s.toStdString()); }
QString to_qstring(const fs::path& p) { return QString::fromStdString(p.string()); }
}  // namespace

namespace {

// Whether a download's end was reported; shared by the request objects of one download.
struct Running {
  bool reported = false;
};

// Reports the end of a download once. An interruption the engine could resume still ends the
// download for the page, so it is cancelled, and the cancellation that follows is not reported.
using RunningMap = std::map<quint32, std::shared_ptr<Running>>;

void watch(QWebEngineDownloadRequest* request, std::shared_ptr<Running> running,
           std::shared_ptr<Downloads> downloads, EmitDownloadEvent send_event,
           std::weak_ptr<RunningMap> all) {
  auto report = [request, running, downloads, send_event, all] {
    if (running->reported) return;
    const auto state = request->state();
    const bool interrupted = state == QWebEngineDownloadRequest::DownloadInterrupted;
    if (!request->isFinished() && !interrupted) return;
    running->reported = true;
    downloads->end_running(request->id());
    if (auto map = all.lock()) map->erase(request->id());
    const fs::path saved = to_path(request->downloadDirectory()) / to_path(request->downloadFileName());
    on_download_finished(*downloads, saved, state == QWebEngineDownloadRequest::DownloadCompleted,
                         send_event);
    if (interrupted) request->cancel();
  };
  QObject::connect(request, &QWebEngineDownloadRequest::isFinishedChanged, request, report);
  QObject::connect(request, &QWebEngineDownloadRequest::stateChanged, request, report);
}

void save_at(QWebEngineDownloadRequest* request, const fs::path& target) {
  request->setDownloadDirectory(to_qstring(target.parent_path()));
  request->setDownloadFileName(to_qstring(target.filename()));
}

}  // namespace

void install_download_hook(QWebEngineProfile* profile, std::shared_ptr<Downloads> downloads,
                           std::function<std::optional<fs::path>()> download_folder,
                           EmitDownloadEvent emit_desktop_event) {
  // The report flags of the running downloads, by the engine's id; dropped when they end.
  auto running = std::make_shared<RunningMap>();
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [downloads, download_folder = std::move(download_folder), running,
                    send_event = std::move(emit_desktop_event)](QWebEngineDownloadRequest* request) {
                     // The engine asks again, with a new request object, for a download it retries after a
                     // network failure: it keeps the destination it was given the first time.
                     if (auto target = downloads->running_target(request->id())) {
                       auto& entry = (*running)[request->id()];
                       if (!entry) entry = std::make_shared<Running>();
                       save_at(request, *target);
                       watch(request, entry, downloads, send_event, running);
                       request->accept();
                       return;
                     }
                     // The engine's own file name has its numbering already; the plain suggestion is what
                     // our naming starts from.
                     const fs::path proposed =
                         to_path(request->downloadDirectory()) / to_path(request->suggestedFileName());
                     const DownloadTarget target = on_download_requested(
                         *downloads, proposed, download_folder ? download_folder() : std::nullopt);
                     if (!target.free) {
                       // Not accepted, so the engine drops it; the page still learns it failed.
                       on_download_finished(*downloads, target.path, false, send_event);
                       return;
                     }
                     std::error_code ec;
                     // A folder that cannot be made shows as a failed download.
                     if (target.path.has_parent_path()) fs::create_directories(target.path.parent_path(), ec);
                     auto entry = std::make_shared<Running>();
                     (*running)[request->id()] = entry;
                     downloads->start_running(request->id(), target.path);
                     save_at(request, target.path);
                     watch(request, entry, downloads, send_event, running);
                     request->accept();
                   });
}

}  // namespace palvorn::shell
