#pragma once
// Where a download is saved: the Downloads folder, under a name that takes no existing file.

#include <cstddef>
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
// replaced by '_': controls (NUL, line ends, ESC and the rest of C0, DEL, C1), the line and
// paragraph separators, and the format characters — invisible ones such as zero-width spaces,
// joiners, the soft hyphen and the byte order mark, and the bidirectional marks, embeddings,
// overrides and isolates ("invoice\u202Efdp.sh" would show as "invoicehs.pdf").
std::string sanitize_download_name(std::string_view name);

// The longest name a download is saved under, in bytes. A name is one path component, at most
// 255 bytes on Linux file systems, and the web engine first writes the file under the name
// followed by ".download" (9 bytes) before renaming it.
inline constexpr std::size_t kDownloadNameMaxBytes = 255 - 9;

struct DownloadTarget {
  std::filesystem::path path;
  // False when every name up to " (999)" was taken: `path` is then the plain name's, which
  // exists already.
  bool free = true;
};

// The destination for a download the web view proposes to save at `proposed`. The name is the
// proposal's last component, sanitized (else "download"); the folder is `downloads_folder`, else the
// proposal's folder. The plain name is taken when free, else the first free of
// "stem (2)ext" … "stem (999)ext". A candidate longer than kDownloadNameMaxBytes loses the end of its
// stem, at a character boundary, so that the stem, the number and the extension fit; an extension
// too long to leave room for a stem is cut like the rest of the name. `is_taken` says whether a
// candidate is in use.
DownloadTarget choose_download_target(const std::filesystem::path& proposed,
                                      const std::optional<std::filesystem::path>& downloads_folder,
                                      const std::function<bool(const std::filesystem::path&)>& is_taken);

// Whether `path` is unavailable: anything at all is there (a dangling link included), or the file
// system cannot say that nothing is (a name too long, a folder that cannot be searched).
bool exists_on_disk(const std::filesystem::path& path);

}  // namespace palvorn
