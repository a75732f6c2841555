#pragma once
// Where a download is saved: the Downloads folder, under a name that takes no existing file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace palvorn {

// The name split for numbering: "archive.tar.gz" → {"archive.tar", ".gz"}; "notes" and
// ".profile" have no extension ({name, ""}); "notes." → {"notes", "."}.
std::pair<std::string, std::string> split_download_name(const std::string& name);

// `name` (valid UTF-8) with every character that could hide or disguise what the file is
// replaced by '_': controls (NUL, line ends, ESC and the rest of C0, DEL, C1) and the
// bidirectional marks, embeddings, overrides and isolates ("invoice\u202Efdp.sh" would show as
// "invoicehs.pdf").
std::string sanitize_download_name(std::string_view name);

struct DownloadTarget {
  std::filesystem::path path;
  // False when every name up to " (999)" was taken: `path` is then the plain name's, which
  // exists already.
  bool free = true;
};

// The destination for a download the web view proposes to save at `proposed`. The name is the
// proposal's last component, sanitized (else "download"); the folder is `downloads_folder`, else the
// proposal's folder. The plain name is taken when free, else the first free of
// "stem (2)ext" … "stem (999)ext". `is_taken` says whether a candidate is in use.
DownloadTarget choose_download_target(const std::filesystem::path& proposed,
                                      const std::optional<std::filesystem::path>& downloads_folder,
                                      const std::function<bool(const std::filesystem::path&)>& is_taken);

// Whether anything at all (a dangling link included) is at `path`.
bool exists_on_disk(const std::filesystem::path& path);

}  // namespace palvorn
