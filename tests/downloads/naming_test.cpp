// Where a download is saved, against a real folder.
#include "downloads/naming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SplitDownloadName, LastFullStopStartsTheExtension) {
  struct Case {
    std::string name, stem, ext;
  } cases[] = {
      {"report.pdf", "report", ".pdf"}, {"archive.tar.gz", "archive.tar", ".gz"},
      {"notes", "notes", ""},           {".profile", ".profile", ""},
      {"notes.", "notes", "."},         {"..profile", ".", ".profile"},
  };
  for (const auto& c : cases) {
    auto [stem, ext] = split_download_name(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

TEST(ChooseDownloadTarget, ReplacesCharactersThatHideWhatTheFileIs) {
  using namespace std::string_literals;
  struct Case {
    std::string proposed, saved;
  } cases[] = {
      {"line1\nline2\r.txt", "line1_line2_.txt"},
      {"\x1b[31mred\x1b[0m.txt", "_[31mred_[0m.txt"},
      {"a\0b.txt"s, "a_b.txt"},                          // a NUL would cut the name on disk
      {"invoice\u202Efdp.sh", "invoice_fdp.sh"},         // right-to-left override
      {"\u202Aa\u202Bb\u202Cc\u202Dd", "_a_b_c_d"},    // embeddings, pop, left-to-right override
      {"x\u2066y\u2067z\u2068w\u2069.txt", "x_y_z_w_.txt"},  // isolates
      {"\u200Emark\u200F\u061C.txt", "_mark__.txt"},   // directional marks
      {"tab\there\x7f\u0085.txt", "tab_here__.txt"},    // tab, DEL, a C1 control
      {"r\u00e9sum\u00e9 \u65e5\u672c \U0001F600.pdf", "r\u00e9sum\u00e9 \u65e5\u672c \U0001F600.pdf"},
      {"\u200Dzero-width joiner.txt", "\u200Dzero-width joiner.txt"},  // no direction of its own
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = choose_download_target(fs::path("/proposed") / c.proposed, dir.path(), exists_on_disk);
    EXPECT_EQ(target.path, dir.path() / c.saved) << c.proposed;
  }
  // Numbering starts from the name that is saved.
  TempDir dir;
  dir.touch("invoice_fdp.sh");
  EXPECT_EQ(choose_download_target(fs::path("/proposed/invoice\u202Efdp.sh"), dir.path(), exists_on_disk).path,
            dir.path() / "invoice_fdp (2).sh");
}

TEST(ChooseDownloadTarget, NumbersNamesThatAreTaken) {
  // Each case: the proposed file name, the files already in the folder, the name expected.
  struct Case {
    std::string proposed;
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (2).pdf"},
      {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
      {"report.pdf", {"report.pdf", "report (3).pdf"}, "report (2).pdf"},  // the first free one
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {"notes", {"notes"}, "notes (2)"},
      {".profile", {".profile"}, ".profile (2)"},
      {"notes.", {"notes."}, "notes (2)."},
      {"", {}, "download"},  // a proposal without a file name
      {"", {"download"}, "download (2)"},
      {"\xFF\xFE.bin", {}, "download"},  // a name that is not UTF-8
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.present) dir.touch(name);
    const fs::path proposed = fs::path("/proposed/folder") / c.proposed;
    const auto target = choose_download_target(proposed, dir.path(), exists_on_disk);
    EXPECT_TRUE(target.free) << c.proposed;
    EXPECT_EQ(target.path, dir.path() / c.want) << c.proposed;
  }
}

TEST(ChooseDownloadTarget, EveryNumberTakenHandsBackThePlainPath) {
  TempDir dir;
  dir.touch("report.pdf");
  for (int i = 2; i <= 998; ++i) dir.touch("report (" + std::to_string(i) + ").pdf");
  auto target = choose_download_target(dir.path() / "report.pdf", dir.path(), exists_on_disk);
  EXPECT_TRUE(target.free);
  EXPECT_EQ(target.path, dir.path() / "report (999).pdf");

  dir.touch("report (999).pdf");
  target = choose_download_target(dir.path() / "report.pdf", dir.path(), exists_on_disk);
  EXPECT_FALSE(target.free);
  EXPECT_EQ(target.path, dir.path() / "report.pdf");
}

TEST(ChooseDownloadTarget, FallsBackToTheProposedFolder) {
  TempDir dir;
  dir.touch("a.txt");
  EXPECT_EQ(choose_download_target(dir.path() / "a.txt", std::nullopt, exists_on_disk).path,
            dir.path() / "a (2).txt");
  // Neither a download folder nor a folder in the proposal: the name alone.
  EXPECT_EQ(choose_download_target("a.txt", std::nullopt, [](const fs::path&) { return false; }).path,
            fs::path("a.txt"));
}

TEST(ChooseDownloadTarget, ALinkPointingNowhereStillTakesItsName) {
  TempDir dir;
  fs::create_symlink(dir.path() / "missing-target", dir.path() / "report.pdf");
  EXPECT_EQ(choose_download_target("report.pdf", dir.path(), exists_on_disk).path,
            dir.path() / "report (2).pdf");
}

}  // namespace
}  // namespace palvorn
