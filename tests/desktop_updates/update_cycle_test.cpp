// The update cycle against a real HTTPS server on 127.0.0.1 serving installers signed with the
// real minisign tool: statuses and events, the pending update, and its install through a
// recording launcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>

#include "fixture.hpp"
#include "runtime/runtime.hpp"
#include "updates/cycle.hpp"
#include "updates/pending.hpp"

namespace palvorn {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr int kPort = 27920;

struct Recorder {
  std::mutex mu;
  std::vector<json> events;
  int tray_refreshes = 0;
  std::vector<json> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Reads what it is handed through the descriptor, as the real launcher's helper does.
class RecordingLauncher : public InstallerLauncher {
 public:
  Result<void> start(const InstallerStart& s) override {
    started = s;
    read_only = (fcntl(s.fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
    file_bytes.clear();
    char piece[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(s.fd, piece, sizeof piece, at);
      if (n <= 0) break;
      file_bytes.append(piece, static_cast<std::size_t>(n));
      at += n;
    }
    if (fail) return make_error("polkit refused");
    return {};
  }
  bool fail = false;
  std::optional<InstallerStart> started;
  bool read_only = false;
  std::string file_bytes;
};

// What lies below TMPDIR (the suite's own): no download of a check goes there.
std::size_t temporary_folders() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    (void)e;
    ++n;
  }
  return n;
}

// The download folders in `cache`.
std::size_t download_folders(const std::filesystem::path& cache) {
  std::size_t n = 0;
  if (!std::filesystem::exists(cache)) return 0;
  for (const auto& e : std::filesystem::directory_iterator(cache))
    if (e.path().filename().string().rfind("update-", 0) == 0) ++n;
  return n;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class UpdateCycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/palvorn-update-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    // The cycle's temporary folders go below a folder of the suite's own.
    std::filesystem::create_directories(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    cache_ = dir_ / "xdg-cache" / "com.velmora.desktop";
    server_ = new testing::UpdateServer(dir_, kPort);
    key_ = new testing::SigningKey(dir_, "release");
    other_key_ = new testing::SigningKey(dir_, "other");
    // A Debian archive's magic followed by enough bytes for percent cuts at whole bytes.
    std::string bytes = "!<arch>\ndebian-binary   ";
    for (int i = 0; bytes.size() < kSize; ++i) bytes += static_cast<char>((i * 131) & 0xff);
    write_file(installer(), bytes);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete other_key_;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    cycle_ = std::make_shared<UpdateCycle>();
    cycle_->updates = std::make_shared<Updates>();
    cycle_->settings.endpoints = {server_->url("/desktop/latest.json")};
    cycle_->settings.pubkey = key_->pubkey_b64();
    cycle_->settings.current_version = "1.4.4";
    cycle_->settings.bundle_kind = "deb";
    cycle_->settings.ca_file = server_->ca().string();
    cycle_->settings.download_folder = cache_;
    cycle_->emit_event = [this](std::string_view kind, const json& data) {
      std::lock_guard lock(rec_.mu);
      EXPECT_EQ(kind, "update");
      rec_.events.push_back(data);
    };
    cycle_->refresh_tray_menu = [this] {
      std::lock_guard lock(rec_.mu);
      ++rec_.tray_refreshes;
    };
    cycle_->cleanup_before_exit = [this] { ++cleanups_; };
    cycle_->app_args = {"--autostart"};
    cycle_->launcher = launcher_;
    cycle_->exit_process = [this](int code) { exit_code_ = code; };
    write_file(server_->log(), "");
    rec_.take();
    rec_.tray_refreshes = 0;
  }

  static std::filesystem::path installer() { return dir_ / "palvorn_1.5.0_amd64.deb"; }
  // The installer file of the pending update.
  std::filesystem::path pending_file() {
    auto update = cycle_->updates->take_pending();
    if (!update) return {};
    cycle_->updates->replace_pending(update);
    return update->installer->path();
  }

  // A manifest announcing `version` with the installer under the Linux deb key.
  static json manifest(const std::string& version, const std::string& signature) {
    return {
        {"version", version},
        {"pub_date", "2024-05-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64-deb", {{"url", server_->url("/files/palvorn.deb")}, {"signature", signature}}}}}};
  }
  static void serve(const json& manifest_body, json download = json::object()) {
    download["status"] = download.value("status", 200);
    if (!download.contains("bodyFile") && !download.contains("body"))
      download["bodyFile"] = installer().string();
    server_->set_routes({{"/desktop/latest.json", {{"status", 200}, {"body", manifest_body.dump()}}},
                         {"/files/palvorn.deb", download}});
  }
  static json length_header(std::size_t n) {
    return json::array({json::array({"Content-Length", std::to_string(n)})});
  }

  void check() { rt::wait_on_future(run_update_check(cycle_)); }

  static constexpr std::size_t kSize =
      2000;  // small: each server write reaches the client as its own TLS record
  static inline std::filesystem::path dir_;
  static inline std::filesystem::path cache_;  // the client's cache folder
  static inline testing::UpdateServer* server_ = nullptr;
  static inline testing::SigningKey* key_ = nullptr;
  static inline testing::SigningKey* other_key_ = nullptr;

  std::shared_ptr<UpdateCycle> cycle_;
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  Recorder rec_;
  std::atomic<int> cleanups_{0};
  std::optional<int> exit_code_;
};

TEST_F(UpdateCycleTest, NothingNewerEndsUpToDate) {
  const auto sig = key_->sign(installer(), "timestamp:1\tfile:palvorn.deb", false);
  struct Case {
    const char* name;
    json routes;
  } cases[] = {
      {"equal", {{"/desktop/latest.json", {{"status", 200}, {"body", manifest("1.4.4", sig).dump()}}}}},
      {"lower", {{"/desktop/latest.json", {{"status", 200}, {"body", manifest("v1.3.9", sig).dump()}}}}},
      {"pre-release of the running version",
       {{"/desktop/latest.json", {{"status", 200}, {"body", manifest("1.4.4-rc.1", sig).dump()}}}}},
      {"204", {{"/desktop/latest.json", {{"status", 204}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_routes(c.routes);
    check();
    EXPECT_EQ(rec_.take(), (std::vector<json>{{{"status", "checking"}}, {{"status", "upToDate"}}}));
    EXPECT_FALSE(cycle_->updates->checking);
    EXPECT_FALSE(has_pending_update(*cycle_->updates));
  }
  // The manifest request: the JSON Accept header and the updater's own user agent.
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], kUpdaterUserAgent);
}

TEST_F(UpdateCycleTest, NewerReleaseDownloadsWithProgressAndWaitsVerified) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    SetUp();
    const auto sig = key_->sign(installer(), "timestamp:1\tversion:1.5.0\tfile:palvorn.deb", legacy);
    // Writes end at 3 %, 4 %, 6 %, 10 % and 100 %; only 10 and 100 are multiples of 5 that a
    // write ends on.
    serve(manifest("v1.5.0", sig), {{"headers", length_header(kSize)}, {"cuts", {60, 80, 120, 200}}});
    check();
    auto events = rec_.take();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), json({{"status", "checking"}}));
    EXPECT_EQ(events[1], json({{"percent", nullptr}, {"status", "downloading"}, {"version", "1.5.0"}}));
    EXPECT_EQ(events.back(), json({{"notes", nullptr}, {"status", "ready"}, {"version", "1.5.0"}}));
    std::vector<json> percents;
    for (auto it = events.begin() + 2; it != events.end() - 1; ++it) percents.push_back((*it)["percent"]);
    EXPECT_EQ(percents, (std::vector<json>{10, 100}));
    EXPECT_TRUE(has_pending_update(*cycle_->updates));
    EXPECT_EQ(rec_.tray_refreshes, 1);
    EXPECT_EQ(update_status_text(update_status_snapshot(*cycle_->updates)),
              R"({"status":"ready","version":"1.5.0","notes":null})");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(requests[1]["headers"]["user-agent"], kUpdaterUserAgent);
    write_file(server_->log(), "");
  }
}

TEST_F(UpdateCycleTest, UnknownLengthSendsNoPercent) {
  const auto sig = key_->sign(installer(), "timestamp:1\tversion:1.5.0", false);
  struct Case {
    const char* name;
    json headers;
  } cases[] = {
      {"no Content-Length", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    serve(manifest("1.5.0", sig), {{"headers", c.headers}, {"cuts", {60, 1000}}});
    check();
    EXPECT_EQ(rec_.take(),
              (std::vector<json>{{{"status", "checking"}},
                                 {{"percent", nullptr}, {"status", "downloading"}, {"version", "1.5.0"}},
                                 {{"notes", nullptr}, {"status", "ready"}, {"version", "1.5.0"}}}));
  }
}

TEST_F(UpdateCycleTest, PlusSignedLengthCountsAsKnown) {
  const auto sig = key_->sign(installer(), "timestamp:1", false);
  serve(manifest("1.5.0", sig),
        {{"headers", json::array({json::array({"Content-Length", "+" + std::to_string(kSize)})})}});
  check();
  auto events = rec_.take();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2]["percent"], 100);
  EXPECT_EQ(events.back()["status"], "ready");
}

TEST_F(UpdateCycleTest, NothingUnverifiedBecomesPending) {
  const std::string good = key_->sign(installer(), "timestamp:1\tversion:1.5.0", false);
  const auto tampered = dir_ / "tampered.deb";
  auto bytes = read_file(installer());
  bytes[500] ^= 1;
  write_file(tampered, bytes);
  struct Case {
    const char* name;
    std::string signature;
    json download;
    std::string message;
  } cases[] = {
      {"404",
       good,
       {{"status", 404}, {"body", "gone"}},
       "`Download request failed with status: 404 Not Found`"},
      {"tampered installer", good, {{"bodyFile", tampered.string()}}, "The signature verification failed"},
      {"another key", other_key_->sign(installer(), "timestamp:1", false), json::object(),
       "The signature was created with a different key than the one provided"},
      {"signed for another version", key_->sign(installer(), "timestamp:1\tversion:1.5.1", false),
       json::object(),
       "The update was signed for version 1.5.1 but the update endpoint announced version 1.5.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
      {"not base64", "%%%", json::object(), "Invalid base64 input at offset 0"},
      {"not a minisign file", testing::base64_encode("hello\n"), json::object(),
       "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    serve(manifest("1.5.0", c.signature), c.download);
    check();
    auto events = rec_.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json({{"message", c.message}, {"status", "error"}}));
    EXPECT_FALSE(has_pending_update(*cycle_->updates));
    EXPECT_FALSE(cycle_->updates->checking);  // the next check is not blocked
    EXPECT_EQ(rec_.tray_refreshes, 0);
  }
}

TEST_F(UpdateCycleTest, ManifestFailuresBecomeTheErrorStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    json routes;
    std::string message;
  } cases[] = {
      {"no valid release anywhere",
       {server_->url("/missing.json")},
       json::object(),
       "Could not fetch a valid release JSON from the remote"},
      {"plain http endpoint",
       {"http://127.0.0.1:27921/latest.json"},
       json::object(),
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"no entry for this platform",
       {server_->url("/desktop/latest.json")},
       {{"/desktop/latest.json",
         {{"status", 200},
          {"body", json({{"version", "2.0.0"},
                         {"platforms", {{"windows-x86_64", {{"url", "x"}, {"signature", "y"}}}}}})
                       .dump()}}}},
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cycle_->settings.endpoints = c.endpoints;
    server_->set_routes(c.routes);
    check();
    auto events = rec_.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back(), json({{"message", c.message}, {"status", "error"}}));
  }
  // A transport failure (nothing listens) carries the HTTP client's own text.
  SetUp();
  cycle_->settings.endpoints = {"https://127.0.0.1:27929/latest.json"};
  check();
  auto events = rec_.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events.back()["message"].get<std::string>().find("127.0.0.1"), std::string::npos)
      << events.back();
}

TEST_F(UpdateCycleTest, ChecksDoNotOverlapAndStopWhileAnUpdateWaits) {
  const auto hold = dir_ / "release-download";
  std::filesystem::remove(hold);
  serve(manifest("1.5.0", key_->sign(installer(), "timestamp:1", false)),
        {{"headers", length_header(kSize)}, {"holdFile", hold.string()}});
  auto first = rt::spawn_with_future(run_update_check(cycle_));
  // Wait (bounded by the download request reaching the server) until the first check is downloading.
  for (int i = 0; i < 3000 && server_->requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_->requests().size(), 2u);
  const auto answer = check_for_updates(cycle_);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), R"({"status":"downloading","version":"1.5.0","percent":null})");
  write_file(hold, "");
  first.get();
  // The spawned second check found the first running and stopped without an event or request.
  rt::wait_on_future([]() -> rt::Task<void> { co_await rt::sleep_for(std::chrono::milliseconds(50)); }());
  EXPECT_EQ(rec_.take().back()["status"], "ready");
  EXPECT_EQ(server_->requests().size(), 2u);

  // With an update pending, a check answers "ready" and does nothing.
  EXPECT_EQ(check_for_updates(cycle_).value(), R"({"status":"ready","version":"1.5.0","notes":null})");
  check();
  EXPECT_TRUE(rec_.take().empty());
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_FALSE(cycle_->updates->checking);
}

TEST_F(UpdateCycleTest, RestartToUpdateInstallsOnlyWhatIsPending) {
  EXPECT_EQ(restart_to_update_command(cycle_).error(), "no_update");
  EXPECT_FALSE(launcher_->started);

  serve(manifest("1.5.0", key_->sign(installer(), "timestamp:1", true)));
  check();
  ASSERT_TRUE(has_pending_update(*cycle_->updates));

  // A refused start puts the update back, as it was; the status stays "ready".
  launcher_->fail = true;
  EXPECT_EQ(restart_to_update_command(cycle_).error(), "polkit refused");
  EXPECT_TRUE(has_pending_update(*cycle_->updates));
  EXPECT_EQ(update_status_snapshot(*cycle_->updates), UpdateStatus(UpdateReady{"1.5.0", std::nullopt}));
  EXPECT_FALSE(exit_code_);
  ASSERT_TRUE(launcher_->started);
  EXPECT_EQ(read_file(pending_file()), read_file(installer()));

  launcher_->fail = false;
  EXPECT_TRUE(restart_to_update_command(cycle_).ok());
  EXPECT_EQ(launcher_->started->kind, InstallerKind::deb);
  EXPECT_EQ(launcher_->file_bytes, read_file(installer()));
  EXPECT_TRUE(launcher_->read_only);
  EXPECT_EQ(launcher_->started->app_args, std::vector<std::string>{"--autostart"});
  EXPECT_EQ(cleanups_, 2);  // the clean-up ran before each start
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(has_pending_update(*cycle_->updates));
}

// The installer waits in the client's cache folder, private to the user, and the install reads
// the bytes that were verified through the descriptor held since: a file put in its place on disk
// changes nothing.
TEST_F(UpdateCycleTest, TheInstallerWaitsInTheCacheFolderAndInstallsTheVerifiedBytes) {
  std::filesystem::create_directories(cache_);
  std::filesystem::permissions(cache_, std::filesystem::perms(0755));
  const auto tmp_before = temporary_folders();
  serve(manifest("1.5.0", key_->sign(installer(), "timestamp:1\tversion:1.5.0", false)));
  check();
  ASSERT_TRUE(has_pending_update(*cycle_->updates));
  const auto file = pending_file();
  EXPECT_EQ(file.parent_path().parent_path(), cache_);
  EXPECT_EQ(temporary_folders(), tmp_before);  // nothing waits below TMPDIR
  EXPECT_EQ(mode_of(cache_), 0700u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), read_file(installer()));

  // Another package under the installer's name.
  std::string other = read_file(installer());
  other[100] ^= 1;
  write_file(file.string() + ".new", other);
  std::filesystem::rename(file.string() + ".new", file);

  EXPECT_TRUE(restart_to_update_command(cycle_).ok());
  EXPECT_EQ(launcher_->file_bytes, read_file(installer()));
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));  // the download's folder went before the exit
}

// A cleaner that removes the waiting installer takes nothing the install needs; one that
// overwrites or cuts it first (shredders do) leaves bytes that are not the verified ones: the
// update is then dropped, and the next check downloads it again instead of finding it pending.
TEST_F(UpdateCycleTest, AnInstallerRemovedWhileItWaitsIsInstalledOrDownloadedAgain) {
  const auto sig = key_->sign(installer(), "timestamp:1\tversion:1.5.0", false);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> clean;
    bool installs;
  } cases[] = {
      {"removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, true},
      {"its folder removed",
       [](const std::filesystem::path& f) { std::filesystem::remove_all(f.parent_path()); }, true},
      {"overwritten and removed",
       [](const std::filesystem::path& f) {
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << std::string(kSize, '\0');
         std::filesystem::remove(f);
       },
       false},
      {"cut short", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cleanups_ = 0;
    exit_code_.reset();
    launcher_->started.reset();
    serve(manifest("1.5.0", sig), {{"headers", length_header(kSize)}});
    check();
    ASSERT_TRUE(has_pending_update(*cycle_->updates));
    c.clean(pending_file());
    rec_.take();

    auto done = restart_to_update_command(cycle_);
    if (c.installs) {
      EXPECT_TRUE(done.ok()) << done.error();
      EXPECT_EQ(launcher_->file_bytes, read_file(installer()));
      EXPECT_EQ(exit_code_, 0);
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), kInstallerChanged);
    EXPECT_FALSE(launcher_->started);  // nothing was started, nor cleaned up for it
    EXPECT_EQ(cleanups_, 0);
    EXPECT_FALSE(has_pending_update(*cycle_->updates));
    EXPECT_EQ(rec_.take(), (std::vector<json>{{{"message", kInstallerChanged}, {"status", "error"}}}));
    EXPECT_EQ(rec_.tray_refreshes, 2);  // "Restart to Update" is offered no more
    EXPECT_EQ(restart_to_update_command(cycle_).error(), "no_update");

    // The next check downloads the release again and offers it verified.
    write_file(server_->log(), "");
    check();
    EXPECT_EQ(server_->requests().size(), 2u);
    const auto events = rec_.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json({{"notes", nullptr}, {"status", "ready"}, {"version", "1.5.0"}}));
    EXPECT_TRUE(restart_to_update_command(cycle_).ok());
    EXPECT_EQ(launcher_->file_bytes, read_file(installer()));
  }
}

TEST_F(UpdateCycleTest, ManifestAndInstallerSizesAreBounded) {
  const auto sig = key_->sign(installer(), "timestamp:1", false);
  // A manifest with notes of 5 MiB: read no further than the bound.
  json big = manifest("1.5.0", sig);
  big["notes"] = std::string(5 << 20, 'n');
  struct Case {
    const char* name;
    json manifest_route;
    json download;
    std::uint64_t max_installer;
    std::string message;
  } cases[] = {
      {"a manifest larger than 4 MiB",
       {{"status", 200}, {"body", big.dump()}},
       json::object(),
       1ull << 30,
       "the release JSON is larger than 4194304 bytes"},
      {"a manifest announcing 1 GB",
       {{"status", 200}, {"body", manifest("1.5.0", sig).dump()}, {"headers", length_header(1000000000)}},
       json::object(),
       1ull << 30,
       "the release JSON is larger than 4194304 bytes"},
      {"an installer announcing 10 GB",
       {{"status", 200}, {"body", manifest("1.5.0", sig).dump()}},
       {{"status", 200}, {"bodyFile", installer().string()}, {"headers", length_header(10000000000ull)}},
       1ull << 30,
       "the installer is larger than 1073741824 bytes"},
      {"an installer sending more than the bound without announcing it",
       {{"status", 200}, {"body", manifest("1.5.0", sig).dump()}},
       {{"status", 200}, {"bodyFile", installer().string()}, {"cuts", {600, 1200}}},
       1000,
       "the installer is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cycle_->settings.max_installer_bytes = c.max_installer;
    server_->set_routes({{"/desktop/latest.json", c.manifest_route}, {"/files/palvorn.deb", c.download}});
    const std::size_t before = download_folders(cache_);
    check();
    auto events = rec_.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json({{"message", c.message}, {"status", "error"}}));
    EXPECT_FALSE(has_pending_update(*cycle_->updates));
    EXPECT_EQ(download_folders(cache_), before);  // nothing of a refused download is left
  }
}

// Peak resident memory since the last reset, in KiB; the reset makes the current size the peak.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(UpdateCycleTest, TheInstallerGoesToDiskNotToMemory) {
  constexpr std::size_t kLarge = 64u << 20;
  const auto large = dir_ / "large.deb";
  {
    std::string bytes = "!<arch>\ndebian-binary   ";
    bytes.resize(kLarge);
    for (std::size_t i = 24; i < kLarge; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(large, bytes);
  }
  const auto sig = key_->sign(large, "timestamp:1\tversion:1.5.0", false);
  serve(manifest("1.5.0", sig), {{"bodyFile", large.string()}, {"headers", length_header(kLarge)}});
  reset_peak_rss();
  const long before = rss_kib();
  check();
  const long growth_kib = peak_rss_kib() - before;
  auto events = rec_.take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "ready") << events.back();
  // Buffers of a few MiB at most, against the 64 MiB a copy in memory takes.
  EXPECT_LT(growth_kib, 24 * 1024) << "peak memory grew by " << growth_kib << " KiB";
  std::filesystem::remove(large);
}

// A peer that sends a little now and then (a burst every while looks fast to a speed measured over
// the last few seconds) and one that stops sending end the check by the stall rule, with the error
// status, and the next check runs. An installer that keeps coming above the rule's floor is never
// cut off, however long it takes: here three of the rule's windows.
TEST_F(UpdateCycleTest, OnlyAStalledTransferEndsTheCheck) {
  const auto sig = key_->sign(installer(), "timestamp:1", false);
  const std::string body = manifest("1.5.0", sig).dump();
  std::vector<std::size_t> every_20_bytes;
  for (std::size_t at = 20; at < body.size(); at += 20) every_20_bytes.push_back(at);
  std::vector<std::size_t> every_100_bytes;
  for (std::size_t at = 100; at < kSize; at += 100) every_100_bytes.push_back(at);
  struct Case {
    const char* name;
    json manifest_route;
    json download;
    std::uint64_t stall_min_bytes;
    json outcome;
  } cases[] = {
      {"a manifest trickled 20 bytes at a time",
       {{"status", 200}, {"body", body}, {"cuts", every_20_bytes}, {"pauseMs", 700}},
       json::object(),
       1024,
       {{"message", "the transfer stalled: fewer than 1024 bytes in 3000 ms"}, {"status", "error"}}},
      {"an installer that stops coming halfway",
       {{"status", 200}, {"body", body}},
       {{"status", 200}, {"bodyFile", installer().string()}, {"cuts", {1000}}, {"pauseMs", 8000}},
       100,
       {{"message", "the transfer stalled: fewer than 100 bytes in 3000 ms"}, {"status", "error"}}},
      // 100 bytes every 400 ms pass the stall rule at this floor, with room for a busy machine's
      // pauses: only one of over 2.5 s between two pieces would fail it.
      {"an installer that arrives slowly but steadily",
       {{"status", 200}, {"body", body}},
       {{"status", 200}, {"bodyFile", installer().string()}, {"cuts", every_100_bytes}, {"pauseMs", 400}},
       100,
       {{"notes", nullptr}, {"status", "ready"}, {"version", "1.5.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cycle_->settings.stall_window = std::chrono::seconds(3);
    cycle_->settings.stall_min_bytes = c.stall_min_bytes;
    server_->set_routes({{"/desktop/latest.json", c.manifest_route}, {"/files/palvorn.deb", c.download}});
    const auto began = std::chrono::steady_clock::now();
    check();
    auto events = rec_.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.outcome);
    EXPECT_FALSE(cycle_->updates->checking);
    if (c.outcome["status"] == "ready") {
      // The server's pauses alone make the download outlast two of the rule's windows.
      EXPECT_GE(std::chrono::steady_clock::now() - began, 2 * cycle_->settings.stall_window);
    }
  }
}

TEST_F(UpdateCycleTest, UpdateThreadChecksAfterItsDelayAndStops) {
  server_->set_routes({{"/desktop/latest.json", {{"status", 204}}}});
  {
    UpdateThread thread(cycle_, std::chrono::milliseconds(0), std::chrono::hours(4));
    // Bounded by one check against the local server, slow as a loaded machine may make it.
    for (int i = 0; i < 3000; ++i) {
      if (update_status_snapshot(*cycle_->updates) == UpdateStatus(UpdateUpToDate{})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread.stop();  // wakes it from its 4 hours
  }
  EXPECT_EQ(update_status_snapshot(*cycle_->updates), UpdateStatus(UpdateUpToDate{}));
  EXPECT_EQ(server_->requests().size(), 1u);
}

}  // namespace
}  // namespace palvorn
