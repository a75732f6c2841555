// The download hook's two events: reserving a name, and the end with its page event.
#include "downloads/download_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Events {
  std::vector<std::pair<std::string, std::string>> sent;
  EmitDownloadEvent emitter() {
    return [this](const std::string& kind, nlohmann::json data) { sent.emplace_back(kind, data.dump()); };
  }
};

TEST(DownloadRequested, DownloadsRunningAtOnceGetDifferentNames) {
  TempDir dir;
  Downloads downloads;
  const auto first = on_download_requested(downloads, "/tmp/report.pdf", dir.path());
  const auto second = on_download_requested(downloads, "/tmp/report.pdf", dir.path());
  EXPECT_EQ(first.path, dir.path() / "report.pdf");
  EXPECT_EQ(second.path, dir.path() / "report (2).pdf");
  // Once the first one ended without leaving a file, its name is free again.
  downloads.release(first.path);
  EXPECT_EQ(on_download_requested(downloads, "/tmp/report.pdf", dir.path()).path, dir.path() / "report.pdf");
}

TEST(DownloadFinished, SuccessBecomesLastAndEveryEndIsReported) {
  Downloads downloads;
  Events events;
  on_download_finished(downloads, fs::path("/home/u/Downloads/report.pdf"), true, events.emitter());
  EXPECT_EQ(downloads.last(), fs::path("/home/u/Downloads/report.pdf"));

  // A failed download is reported and leaves the last one alone.
  on_download_finished(downloads, fs::path("/home/u/Downloads/big.iso"), false, events.emitter());
  EXPECT_EQ(downloads.last(), fs::path("/home/u/Downloads/report.pdf"));

  // Without a path: no name, nothing stored, even on success.
  on_download_finished(downloads, std::nullopt, true, events.emitter());
  EXPECT_EQ(downloads.last(), fs::path("/home/u/Downloads/report.pdf"));

  ASSERT_EQ(events.sent.size(), 3u);
  EXPECT_EQ(events.sent[0],
            std::make_pair(std::string("download"), std::string(R"({"name":"report.pdf","ok":true})")));
  EXPECT_EQ(events.sent[1].second, R"({"name":"big.iso","ok":false})");
  EXPECT_EQ(events.sent[2].second, R"({"name":null,"ok":true})");
}

TEST(DownloadFinished, ANameThatIsNotUtf8IsSentAsNull) {
  Downloads downloads;
  Events events;
  on_download_finished(downloads, fs::path("/d/\xFF.bin"), true, events.emitter());
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].second, R"({"name":null,"ok":true})");
  EXPECT_EQ(downloads.last(), fs::path("/d/\xFF.bin"));
}

}  // namespace
}  // namespace palvorn
