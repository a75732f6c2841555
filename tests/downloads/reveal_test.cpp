// Revealing the last download, above a recording file manager.
#include "downloads/reveal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "downloads/verbatim_path.hpp"
#include "temp_dir.hpp"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps the URIs of each request instead of opening a window, and answers through done inside the
// call, so a test can check the outcome as soon as the call returns.
class RecordingFileManager : public FileManager {
 public:
  // One entry per request, so the outer size counts requests and an empty list proves the file
  // manager was not asked.
  std::vector<std::vector<std::string>> calls;
  // Empty means success; other text becomes the error handed to done.
  std::string fail;
  void show_items(const std::vector<std::string>& uris, const std::string&, std::chrono::milliseconds,
                  Done done) override {
    // Recorded before the answer is chosen, so a request that fails is still counted.
    calls.push_back(uris);
    if (!fail.empty()) return done(make_error(fail));
    done({});
  }
};

// The outcome, which this file manager gives before the call returns.
Result<void> reveal_download(Downloads& downloads, FileManager& fm) {
  // Stays empty unless the callback runs, which tells silence apart from an error. The callback
  // holds a reference to this local, so it must not run after the helper returns.
  std::optional<Result<void>> outcome;
  palvorn::reveal_download(downloads, fm, [&](Result<void> r) { outcome = std::move(r); });
  if (!outcome) return make_error("no answer");
  return *outcome;
}
Result<void> reveal_path(const fs::path& path, FileManager& fm) {
  std::optional<Result<void>> outcome;
  // The qualified name picks the three-argument function under test, not this helper.
  palvorn::reveal_path(path, fm, [&](Result<void> r) { outcome = std::move(r); });
  if (!outcome) return make_error("no answer");
  return *outcome;
}

TEST(RevealDownload, NothingDownloadedYet) {
  Downloads downloads;
  RecordingFileManager fm;
  auto r = reveal_download(downloads, fm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no_download");
  EXPECT_TRUE(fm.calls.empty());
}

TEST(RevealDownload, AsksTheFileManagerForTheFilesUri) {
  TempDir dir;
  // The space, #, brackets and ä must be percent-encoded: a bare # would start a URI fragment, and
  // ä is two UTF-8 bytes, hence %C3%A4.
  const auto file = dir.touch("Q3 report #1 (ä).pdf");
  Downloads downloads;
  downloads.set_last(file);
  RecordingFileManager fm;
  ASSERT_TRUE(reveal_download(downloads, fm).ok());
  ASSERT_EQ(fm.calls.size(), 1u);
  EXPECT_EQ(fm.calls[0], std::vector<std::string>{"file://" + dir.path().string() +
                                                  "/Q3%20report%20%231%20%28%C3%A4%29.pdf"});
}

TEST(RevealDownload, ErrorsBeforeTheFileManagerIsAsked) {
  TempDir dir;
  const auto gone = dir.touch("gone.txt");
  fs::remove(gone);
  // The explicit length 8 keeps the NUL inside the third path; without it the string would stop at
  // "/tmp/a". "/" exists, so it fails for having no parent instead.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {gone, "path doesn't exist"},
      {fs::path(), "cannot make an empty path absolute"},
      {fs::path(std::string("/tmp/a\0b", 8)), "strings passed to WinAPI cannot contain NULs"},
      {fs::path("/"), "Path doesn't have a parent: /"},
  };
  for (const auto& c : cases) {
    Downloads downloads;
    downloads.set_last(c.path);
    RecordingFileManager fm;
    auto r = reveal_download(downloads, fm);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(fm.calls.empty());
  }
}

TEST(RevealDownload, TheFileManagersErrorIsTheAnswer) {
  TempDir dir;
  Downloads downloads;
  downloads.set_last(dir.touch("a.txt"));
  RecordingFileManager fm;
  fm.fail = "The name org.freedesktop.FileManager1 was not provided by any .service files";
  auto r = reveal_download(downloads, fm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fm.fail);
}

TEST(RevealPath, ARelativePathIsMadeAbsolute) {
  TempDir dir;
  dir.touch("a.txt");
  fs::create_directories(dir.path() / "sub");
  // The current folder belongs to the whole process. It is put back before the first ASSERT,
  // because a failed ASSERT leaves the test at once and later tests would start in a deleted
  // folder.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path() / "sub");
  RecordingFileManager fm;
  auto r = reveal_path("../a.txt", fm);
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(fm.calls.size(), 1u);
  // The expected URI has no "sub/..", so the path must be normalised as well as made absolute.
  EXPECT_EQ(fm.calls[0][0], file_uri(dir.path() / "a.txt"));
}

// The prefix turns off Windows path normalisation, so dropping it could change what a device name,
// a dot component or a trailing dot or space refers to. Such inputs must come back unchanged.
TEST(SimplifyVerbatimPath, DropsThePrefixOnlyWhereTheOrdinaryFormMeansTheSame) {
  const std::string long_name(256, 'n');
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\C:\Users\ana\Downloads\report.pdf)", R"(C:\Users\ana\Downloads\report.pdf)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\C:\Users\con.txt)", R"(\\?\C:\Users\con.txt)"},  // reserved device name
      {R"(\\?\C:\Users\LpT9)", R"(\\?\C:\Users\LpT9)"},
      {R"(\\?\C:\Users\con.tar.gz)", R"(C:\Users\con.tar.gz)"},  // stem con.tar
      {R"(\\?\C:\Users\com10.txt)", R"(C:\Users\com10.txt)"},
      {R"(\\?\C:\a\..\b.txt)", R"(\\?\C:\a\..\b.txt)"},
      {R"(\\?\C:\a\.\b.txt)", R"(\\?\C:\a\.\b.txt)"},
      {R"(\\?\C:\a\\b.txt)", R"(\\?\C:\a\\b.txt)"},  // empty component
      {R"(\\?\C:\a\b.txt.)", R"(\\?\C:\a\b.txt.)"},
      {R"(\\?\C:\a\b.txt )", R"(\\?\C:\a\b.txt )"},
      {R"(\\?\C:\a\b?.txt)", R"(\\?\C:\a\b?.txt)"},
      {R"(\\?\C:\a/b.txt)", R"(\\?\C:\a/b.txt)"},
      {"\\\\?\\C:\\a\x01.txt", "\\\\?\\C:\\a\x01.txt"},
      {R"(\\?\C:)", R"(\\?\C:)"},  // "C:" alone is relative to the drive's current folder
      {R"(\\?\UNC\server\share\a.txt)", R"(\\?\UNC\server\share\a.txt)"},
      {R"(C:\plain\a.txt)", R"(C:\plain\a.txt)"},
      {"/home/ana/Downloads/report.pdf", "/home/ana/Downloads/report.pdf"},
      {R"(\\?\C:\)" + long_name, R"(\\?\C:\)" + long_name},  // a name past 255 units
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_verbatim_path(c.in), c.out) << c.in;

  // Length: under 261 UTF-16 units as a whole is simplified, 261 is not.
  const std::string prefix = R"(\\?\C:\)";
  // 7 for the prefix, 200, a separator and 52 make 260. Both names stay below 255, so only the
  // total length decides.
  std::string fits = prefix + std::string(200, 'a') + "\\" + std::string(260 - prefix.size() - 201, 'b');
  ASSERT_EQ(fits.size(), 260u);
  EXPECT_EQ(simplify_verbatim_path(fits), fits.substr(4));
  EXPECT_EQ(simplify_verbatim_path(fits + "b"), fits + "b");
}

}  // namespace
}  // namespace palvorn
