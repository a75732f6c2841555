// Where a download is saved, against a real folder.
#include "downloads/naming.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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
      {"a\0b.txt"s, "a_b.txt"},                              // a NUL would cut the name on disk
      {"invoice\u202Efdp.sh", "invoice_fdp.sh"},             // right-to-left override
      {"\u202Aa\u202Bb\u202Cc\u202Dd", "_a_b_c_d"},          // embeddings, pop, left-to-right override
      {"x\u2066y\u2067z\u2068w\u2069.txt", "x_y_z_w_.txt"},  // isolates
      {"\u200Emark\u200F\u061C.txt", "_mark__.txt"},         // directional marks
      {"tab\there\x7f\u0085.txt", "tab_here__.txt"},         // tab, DEL, a C1 control
      {"r\u00e9sum\u00e9 \u65e5\u672c \U0001F600.pdf", "r\u00e9sum\u00e9 \u65e5\u672c \U0001F600.pdf"},
      // Invisible: zero-width space, non-joiner and joiner, word joiner, invisible operators,
      // byte order mark, soft hyphen.
      {"a\u200Bb\u200Cc\u200Dd.txt", "a_b_c_d.txt"},
      {"w\u2060x\u2061y\u2062z\u2063\u2064.txt", "w_x_y_z__.txt"},
      {"\uFEFFbom\u00ADsoft.txt", "_bom_soft.txt"},
      {"line\u2028para\u2029.txt", "line_para_.txt"},  // line and paragraph separators
      // Other format characters, at the ends of their ranges: Arabic number signs, Egyptian
      // hieroglyph controls, language tags.
      {"\u0600\u0605\U00013430\U0001343F\U000E0001\U000E007F.txt", "______.txt"},
      // Visible neighbours stay: not sign, registered sign, hair space, hyphen, superscript zero.
      {"\u00AC\u00AE\u200A\u2010\u2070.txt", "\u00AC\u00AE\u200A\u2010\u2070.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target =
        choose_download_target(fs::path("/proposed") / c.proposed, dir.path(), exists_on_disk);
    EXPECT_EQ(target.path, dir.path() / c.saved) << c.proposed;
  }
  // Numbering starts from the name that is saved.
  TempDir dir;
  dir.touch("invoice_fdp.sh");
  EXPECT_EQ(
      choose_download_target(fs::path("/proposed/invoice\u202Efdp.sh"), dir.path(), exists_on_disk).path,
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

// A name is one path component of at most 255 bytes, and the web engine writes the file first
// under the name followed by ".download": longer names lose the end of their stem.
TEST(ChooseDownloadTarget, ShortensNamesTheDiskWouldRefuse) {
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto numbered = [&](const std::string& stem, const std::string& ext, int up_to) {
    std::vector<std::string> names;
    for (int i = 2; i <= up_to; ++i) names.push_back(stem + " (" + std::to_string(i) + ")" + ext);
    return names;
  };
  const std::string a296 = repeat("a", 296), b251 = repeat("b", 251);
  struct Case {
    std::string proposed;
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {a296 + ".txt", {}, repeat("a", 242) + ".txt"},              // 300 bytes
      {b251 + ".txt", {}, repeat("b", 242) + ".txt"},              // exactly 255
      {repeat("c", 242) + ".txt", {}, repeat("c", 242) + ".txt"},  // 246 fits
      // Taken: the number keeps its room, the extension stays.
      {b251 + ".txt", {repeat("b", 242) + ".txt"}, repeat("b", 238) + " (2).txt"},
      {repeat("c", 242) + ".txt", {repeat("c", 242) + ".txt"}, repeat("c", 238) + " (2).txt"},
      {b251 + ".txt",
       [&] {
         auto names = numbered(repeat("b", 238), ".txt", 9);
         names.push_back(repeat("b", 242) + ".txt");
         return names;
       }(),
       repeat("b", 237) + " (10).txt"},
      // Cut between characters, never inside one: 3 and 4 bytes each, 242 bytes of room.
      {repeat("\u65e5", 100) + ".pdf", {}, repeat("\u65e5", 80) + ".pdf"},
      {repeat("\U0001F600", 70) + ".txt", {}, repeat("\U0001F600", 60) + ".txt"},
      {repeat("\U0001F600", 70) + ".txt",
       {repeat("\U0001F600", 60) + ".txt"},
       repeat("\U0001F600", 59) + " (2).txt"},
      {"archive." + repeat("t", 290) + ".gz", {}, "archive." + repeat("t", 235) + ".gz"},
      // Characters replaced before the cut: the name that counts is the one saved.
      {repeat("\u200B", 100) + ".txt", {}, repeat("_", 100) + ".txt"},
      // An extension that leaves no room for a stem: the whole name is cut.
      {"a." + repeat("x", 300), {}, "a." + repeat("x", 244)},
      {"a." + repeat("x", 300), {"a." + repeat("x", 244)}, "a." + repeat("x", 240) + " (2)"},
      {"." + repeat("p", 300), {}, "." + repeat("p", 245)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.present) ASSERT_TRUE(fs::exists(dir.touch(name))) << name;
    const auto target =
        choose_download_target(fs::path("/proposed") / c.proposed, dir.path(), exists_on_disk);
    EXPECT_TRUE(target.free) << c.proposed;
    EXPECT_EQ(target.path, dir.path() / c.want) << c.proposed;
    EXPECT_LE(target.path.filename().string().size(), kDownloadNameMaxBytes) << c.proposed;
    // The file and the engine's partial file can both be made.
    EXPECT_TRUE(std::ofstream(target.path.string() + ".download").good()) << c.proposed;
    EXPECT_TRUE(std::ofstream(target.path).good()) << c.proposed;
  }
}

// Only a path that certainly names nothing is free: a name the file system refuses would fail
// the download.
TEST(ExistsOnDisk, AnyFailureButNothingThereCountsAsTaken) {
  TempDir dir;
  const fs::path file = dir.touch("file");
  fs::create_symlink("loop", dir.path() / "loop");
  struct Case {
    fs::path path;
    bool taken;
  } cases[] = {
      {dir.path() / "missing", false},
      {file, true},
      {dir.path() / std::string(300, 'a'), true},  // ENAMETOOLONG
      {dir.path() / "loop" / "x", true},           // ELOOP
      {file / "x", true},                          // ENOTDIR
  };
  for (const auto& c : cases) EXPECT_EQ(exists_on_disk(c.path), c.taken) << c.path;

  // A folder that cannot be searched; root searches every folder.
  if (::geteuid() != 0) {
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::none);
    EXPECT_TRUE(exists_on_disk(locked / "x"));  // EACCES
    fs::permissions(locked, fs::perms::owner_all);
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
