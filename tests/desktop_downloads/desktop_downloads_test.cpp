// Downloads through the real web engine from the local test site into the session's XDG
// download folder, and revealing them through a file manager on the private bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../desktop_notify/desktop_session_helpers.hpp"
#include "downloads/reveal.hpp"
#include "platform/dbus/dbus_file_manager.hpp"
#include "shell/download_hook_qt.hpp"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::name_has_owner;
using testing::wait_until;

constexpr int kPort = 27930;
// A small download from loopback and the engine's bookkeeping take well under a second even on
// a loaded 2-core machine; this only bounds a broken run.
constexpr int kWaitMs = 30000;
const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");

// The reveal's outcome, waited for on the event loop as the client's command does.
Result<void> reveal(Downloads& downloads, FileManager& file_manager) {
  std::optional<Result<void>> outcome;
  reveal_download(downloads, file_manager, [&](Result<void> r) { outcome = std::move(r); });
  if (!wait_until([&] { return outcome.has_value(); }, kWaitMs)) return make_error("no answer");
  return *outcome;
}

// `encoded` (a percent-encoded file name) as a query value: the query's own decoding leaves the
// header's encoding.
std::string query_escaped(const std::string& encoded) {
  std::string query;
  for (char ch : encoded) query += ch == '%' ? std::string("%25") : std::string(1, ch);
  return query;
}

bool site_up() {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), kPort);
  return socket.waitForConnected(200);
}

class DownloadsOnTheSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session's download folder, as xdg-user-dirs writes it; not created yet.
    folder_ = fs::path(QDir::homePath().toStdString()) / "Téléchargements";
    const fs::path config =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";

    site_ = std::make_unique<Child>(QStringLiteral(NODE),
                                    QStringList{QStringLiteral(SITE_JS), QString::number(kPort)});
    ASSERT_TRUE(wait_until(site_up, kWaitMs));

    profile_ = new QWebEngineProfile(qApp);  // off the record: nothing of it outlives the test
    page_ = new QWebEnginePage(profile_);
    downloads_ = std::make_shared<Downloads>();
    shell::install_download_hook(
        profile_, downloads_,
        [] {
          const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
          return dir.isEmpty() ? std::nullopt : std::optional<fs::path>(dir.toStdString());
        },
        [this](const std::string& kind, nlohmann::json data) { events_.emplace_back(kind, data.dump()); });
    // Links the page follows to downloads end loads too; the flag lives as long as the page.
    QObject::connect(page_, &QWebEnginePage::loadFinished, page_,
                     [this](bool ok) { loaded_ = loaded_ || ok; });
    page_->load(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(kPort)));
    ASSERT_TRUE(wait_until([&] { return loaded_; }, kWaitMs));
  }
  void TearDown() override {
    delete page_;  // a page must go before its profile
    delete profile_;
    site_.reset();
  }

  // The page follows a link to `path` on the site; answers the page event the download ended with.
  std::string download(const std::string& path) {
    const std::size_t before = events_.size();
    page_->runJavaScript(
        QString::fromStdString("(() => { const a = document.createElement('a'); a.href = '" + path +
                               "'; document.body.appendChild(a); a.click(); a.remove(); })()"));
    if (!wait_until([&] { return events_.size() > before; }, kWaitMs)) return "no event";
    EXPECT_EQ(events_.back().first, "download");
    return events_.back().second;
  }

  fs::path folder_;
  bool loaded_ = false;
  std::unique_ptr<Child> site_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  std::shared_ptr<Downloads> downloads_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(DownloadsOnTheSite, SavesIntoTheDownloadFolderWithoutOverwriting) {
  struct Case {
    std::string path, event;
  } cases[] = {
      {"/file?name=report.pdf", R"j({"name":"report.pdf","ok":true})j"},
      {"/file?name=report.pdf", R"j({"name":"report (2).pdf","ok":true})j"},
      {"/file?name=report.pdf", R"j({"name":"report (3).pdf","ok":true})j"},
      {"/file?name=archive.tar.gz", R"j({"name":"archive.tar.gz","ok":true})j"},
      {"/file?name=archive.tar.gz", R"j({"name":"archive.tar (2).gz","ok":true})j"},
      {"/file?name=notes", R"j({"name":"notes","ok":true})j"},
      {"/file?name=notes", R"j({"name":"notes (2)","ok":true})j"},
      {"/file?name=.profile", R"j({"name":".profile","ok":true})j"},
      {"/file?name=.profile", R"j({"name":".profile (2)","ok":true})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(download(c.path), c.event) << c.path;
  for (const char* name : {"report.pdf", "report (2).pdf", "report (3).pdf", "archive.tar (2).gz",
                           "notes (2)", ".profile (2)"}) {
    EXPECT_TRUE(fs::is_regular_file(folder_ / name)) << name;
  }
  std::ifstream first(folder_ / "report.pdf");
  std::string text;
  std::getline(first, text);
  EXPECT_EQ(text, "content of report.pdf");
  EXPECT_EQ(downloads_->last(), folder_ / ".profile (2)");
}

TEST_F(DownloadsOnTheSite, AnInterruptedDownloadReportsFailureAndKeepsTheLastOne) {
  ASSERT_EQ(download("/file?name=kept.txt"), R"j({"name":"kept.txt","ok":true})j");
  EXPECT_EQ(download("/broken"), R"j({"name":"broken.bin","ok":false})j");
  EXPECT_EQ(downloads_->last(), folder_ / "kept.txt");
}

// The name on disk is the name the page hears of: a NUL would cut the name short on disk, and
// controls and direction overrides would disguise it.
TEST_F(DownloadsOnTheSite, NamesThatHideWhatTheFileIsAreSavedSanitized) {
  struct Case {
    std::string encoded, name;
  } cases[] = {
      {"a%00b.txt", "a_b.txt"},
      {"invoice%E2%80%AEfdp.sh", "invoice_fdp.sh"},
      {"line1%0Aline2%0D.txt", "line1_line2_.txt"},
      {"%1B%5B31mred.txt", "_[31mred.txt"},
      // Invisible: zero-width space and joiner, word joiner, byte order mark, soft hyphen.
      {"a%E2%80%8Bb%E2%80%8Dc%E2%81%A0d%EF%BB%BFe%C2%ADf.txt", "a_b_c_d_e_f.txt"},
      {"line%E2%80%A8para%E2%80%A9.txt", "line_para_.txt"},  // line and paragraph separators
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download("/file?encoded=" + query_escaped(c.encoded)),
              R"j({"name":")j" + c.name + R"j(","ok":true})j")
        << c.encoded;
    EXPECT_TRUE(fs::is_regular_file(folder_ / c.name)) << c.name;
  }
}

// A name is one path component of at most 255 bytes, and the engine first writes the file under
// the name followed by ".download": a longer name is cut in its stem, keeping the extension and
// leaving room for the number of a taken name and for the engine's suffix.
TEST_F(DownloadsOnTheSite, NamesTooLongForTheDiskAreShortened) {
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string encoded, name;
  } cases[] = {
      {repeat("a", 296) + ".txt", repeat("a", 242) + ".txt"},  // 300 bytes
      {repeat("b", 251) + ".txt", repeat("b", 242) + ".txt"},  // exactly 255
      {repeat("b", 251) + ".txt", repeat("b", 238) + " (2).txt"},
      {repeat("%E6%97%A5", 100) + ".pdf", repeat("\u65e5", 80) + ".pdf"},  // 3 bytes each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download("/file?encoded=" + query_escaped(c.encoded)),
              R"j({"name":")j" + c.name + R"j(","ok":true})j")
        << c.encoded;
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(folder_ / c.name, ec)) << c.name;
  }
  EXPECT_EQ(downloads_->last(), folder_ / cases[3].name);
}

TEST_F(DownloadsOnTheSite, EndedDownloadsAreForgotten) {
  ASSERT_EQ(download("/file?name=one.txt"), R"j({"name":"one.txt","ok":true})j");
  ASSERT_EQ(download("/broken"), R"j({"name":"broken.bin","ok":false})j");
  ASSERT_EQ(download("/file?name=one.txt"), R"j({"name":"one (2).txt","ok":true})j");
  EXPECT_EQ(downloads_->running_count(), 0u);
  EXPECT_FALSE(downloads_->is_reserved(folder_ / "broken.bin"));
}

TEST_F(DownloadsOnTheSite, RevealShowsTheLastFileInTheFileManager) {
  const fs::path record = fs::path(QDir::homePath().toStdString()) / "shown-items";
  dbus::DbusFileManager file_manager;

  EXPECT_EQ(reveal(*downloads_, file_manager).error(), "no_download");

  ASSERT_EQ(download("/file?name=shown%20file%20%231.txt"), R"j({"name":"shown file #1.txt","ok":true})j");
  {
    Child fake(QStringLiteral(FAKE_FILE_MANAGER), {QString::fromStdString(record.string())});
    ASSERT_TRUE(wait_until([] { return name_has_owner(kFileManager); }, kWaitMs));
    auto shown = reveal(*downloads_, file_manager);
    ASSERT_TRUE(shown.ok()) << shown.error();
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.substr(0, line.find('\t')), file_uri(folder_ / "shown file #1.txt"));
    EXPECT_NE(line.find("/T%C3%A9l%C3%A9chargements/shown%20file%20%231.txt"), std::string::npos) << line;

    fs::remove(folder_ / "shown file #1.txt");
    EXPECT_EQ(reveal(*downloads_, file_manager).error(), "path doesn't exist");
  }
  ASSERT_TRUE(wait_until([] { return !name_has_owner(kFileManager); }, kWaitMs));
  std::ofstream(folder_ / "shown file #1.txt") << "back";
  // Nothing on the bus provides a file manager: the bus's own text.
  EXPECT_EQ(reveal(*downloads_, file_manager).error(),
            "The name org.freedesktop.FileManager1 was not provided by any .service files");
}

}  // namespace
}  // namespace palvorn

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
