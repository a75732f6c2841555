#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "updates/cycle.hpp"
#include "updates/install.hpp"
#include "updates/installer_file.hpp"
#include "updates/manifest.hpp"
#include "updates/progress.hpp"
#include "updates/semver.hpp"
#include "updates/windows_command.hpp"

namespace palvorn {
namespace {

SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? parsed.value() : SemVer{};
}

TEST(SemVer, PrecedenceIncludingPreReleaseAndBuild) {
  // Each is strictly below the next.
  const char* ordered[] = {"1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.0+build.1",
                           "1.0.0+build.2",
                           "1.0.0+build.10",
                           "1.0.0+build.a",
                           "1.0.1",
                           "1.2.0",
                           "1.10.0",
                           "2.0.0",
                           "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(compare_semver(v(ordered[i]), v(ordered[i + 1])), std::strong_ordering::less)
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(compare_semver(v(ordered[i + 1]), v(ordered[i])), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_semver(v("1.0.0-rc.1+x"), v("1.0.0-rc.1+x")), std::strong_ordering::equal);
}

TEST(SemVer, ParsesStrictlyAndWritesCanonically) {
  EXPECT_EQ(semver_text(parse_semver_lenient("vv1.5.0-rc.1+b.7").value()), "1.5.0-rc.1+b.7");
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-a_b", "18446744073709551616.0.0", " 1.2.3", "v"}) {
    EXPECT_FALSE(parse_semver_lenient(bad).ok()) << bad;
  }
  EXPECT_TRUE(parse_semver("1.2.3+001").ok());  // leading zeros are fine in build metadata
}

TEST(Manifest, FormsAndErrors) {
  auto flat =
      parse_update_manifest(R"({"name":"v2.0.0","notes":"n","url":"https://x/a.deb","signature":"s"})");
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(semver_text(flat.value().version), "2.0.0");
  EXPECT_EQ(flat.value().notes, "n");
  EXPECT_EQ(select_platform(flat.value(), platform_keys("linux", "x86_64", "deb")).value().url,
            "https://x/a.deb");

  struct Case {
    const char* body;
    const char* error;  // prefix of the error text
  } cases[] = {
      {R"({"notes":"x"})", "missing field `version`"},
      {R"({"version":"1.2"})", "unexpected end of input"},
      {R"({"version":"1.5.0","pub_date":"2024-13-01T00:00:00Z"})", "invalid value for `pub_date`: "},
      {R"({"version":"1.5.0","pub_date":"2024-05-01 10:00:00"})", "invalid value for `pub_date`: "},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `signature`"},
      {"{", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_update_manifest(c.body);
    ASSERT_FALSE(parsed.ok()) << c.body;
    EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
  }
  EXPECT_TRUE(parse_update_manifest(R"({"version":"1.5.0","pub_date":"2024-02-29T23:59:60.5+05:30"})").ok());

  auto no_url = parse_update_manifest(R"({"version":"1.5.0","signature":"s"})").value();
  EXPECT_EQ(select_platform(no_url, platform_keys("linux", "x86_64", "deb")).error(),
            "the `url` field was not set on the updater response");
  auto no_sig = parse_update_manifest(R"({"version":"1.5.0","url":"u"})").value();
  EXPECT_EQ(select_platform(no_sig, platform_keys("linux", "x86_64", "deb")).error(),
            "the `signature` field was not set on the updater response");
  // The key with the installer kind wins over the plain one.
  auto both = parse_update_manifest(
                  R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s"},)"
                  R"("linux-x86_64-deb":{"url":"deb","signature":"s"}}})")
                  .value();
  EXPECT_EQ(select_platform(both, platform_keys("linux", "x86_64", "deb")).value().url, "deb");
  EXPECT_EQ(select_platform(both, platform_keys("linux", "x86_64", "unknown")).value().url, "plain");
  EXPECT_EQ(select_platform(both, platform_keys("windows", "x86_64", "msi")).error(),
            "None of the fallback platforms `[\"windows-x86_64-msi\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");
}

TEST(Manifest, EndpointPlaceholdersAndBundleKind) {
  EXPECT_EQ(
      fill_endpoint(
          "https://u/{{target}}/{{arch}}/{{current_version}}?k=%7B%7Bbundle_type%7D%7D&t=%7b%7btarget%7d%7d",
          "1.4.4", "linux", "x86_64", "deb"),
      "https://u/linux/x86_64/1.4.4?k=deb&t=linux");
  EXPECT_EQ(fill_endpoint("https://u/desktop/latest.json", "1.4.4", "linux", "x86_64", "deb"),
            "https://u/desktop/latest.json");
  EXPECT_EQ(bundle_kind_from_marker("deb"), "deb");
  EXPECT_EQ(bundle_kind_from_marker("nsis"), "nsis");
  EXPECT_EQ(bundle_kind_from_marker(""), "unknown");
  EXPECT_EQ(bundle_kind_from_marker("debx"), "unknown");
}

TEST(DownloadProgress, PercentEventsFollowChunkBoundaries) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    std::vector<std::uint64_t> counts;  // the byte count after each chunk
    std::vector<int> sent;
  } cases[] = {
      {"3 4 6 10 10 100", 100, {3, 4, 6, 10, 10, 100}, {10, 100}},
      {"first chunk under 1 %", 1000, {5, 500, 1000}, {0, 50, 100}},
      {"longer than announced", 100, {50, 100, 150, 200}, {50, 100}},
      {"unknown length", std::nullopt, {10, 100}, {}},
      {"length 0", 0, {10, 100}, {}},
      {"byte by byte", 20, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.counts.empty()) {  // every byte: every multiple of 5 once, 21 events
      for (std::uint64_t i = 1; i <= 20; ++i) c.counts.push_back(i);
      c.sent = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100};
      c.length = 20;
      c.counts.insert(c.counts.begin(), 0);  // an empty first chunk sends 0
      c.sent.insert(c.sent.begin(), 0);
    }
    DownloadProgress progress(c.length);
    std::vector<int> sent;
    std::uint64_t previous = 0;
    for (auto count : c.counts) {
      if (auto p = progress.add_chunk(count - previous)) sent.push_back(*p);
      previous = count;
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(DownloadProgress, ContentLengthRule) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> length;
  } cases[] = {{"1234", 1234},
               {"+1234", 1234},
               {"0", 0},
               {"++1", {}},
               {"-1", {}},
               {"12a", {}},
               {"1 2", {}},
               {"", {}},
               {"+", {}},
               {"1\x7f", {}},
               {"\xc2\xb9", {}},
               {"18446744073709551616", {}},
               {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
}

TEST(WindowsCommands, InstallerCommandLines) {
  const std::vector<std::string> args = {"--autostart", "C:\\a b\\", "say \"hi\"",
                                         "-name=a b",   "",          "-x=\"q\""};
  auto msi = msiexec_command("C:\\Windows", "C:\\Temp\\p.msi", InstallMode::passive, {}, args);
  EXPECT_EQ(msi.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msi.parameter_text(),
            "/i \"C:\\Temp\\p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
            "LAUNCHAPPARGS=\"--autostart \"\"C:\\a b\\\"\" \"\"say \"\"\"\"hi\"\"\"\"\"\" -name=\"\"a b\"\" "
            "\"\"\"\" "
            "-x=\"\"\"\"\"\"q\"\"\"\"\"\"\"");
  EXPECT_EQ(msiexec_command(std::nullopt, "p.msi", InstallMode::quiet, {"/l*v", "log"}, {}).parameter_text(),
            "/i \"p.msi\" /quiet /promptrestart /l*v log AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  EXPECT_EQ(msiexec_command(std::nullopt, "p.msi", InstallMode::basic_ui, {}, {}).program, "msiexec.exe");
  EXPECT_EQ(msiexec_command(std::nullopt, "p.msi", InstallMode::basic_ui, {}, {}).parameters[2], "/qb+");

  auto nsis = nsis_command("C:\\Temp\\setup.exe", InstallMode::passive, {}, args);
  EXPECT_EQ(nsis.program, "C:\\Temp\\setup.exe");
  EXPECT_EQ(
      nsis.parameter_text(),
      "/P /UPDATE /R /ARGS --autostart \"C:\\a b\\\\\" \"say \\\"hi\\\"\" \"-name=a b\" \"\" -x=\\\"q\\\"");
  EXPECT_EQ(nsis_command("s.exe", InstallMode::quiet, {}, {}).parameter_text(), "/S /UPDATE /R /ARGS");
  EXPECT_EQ(nsis_command("s.exe", InstallMode::basic_ui, {}, {"a/b"}).parameter_text(),
            "/UPDATE /ARGS \"a/b\"");
  EXPECT_EQ(quote_windows_arg("a\\\\\"b"), "a\\\\\\\\\\\"b");  // backslashes before a quote doubled
  EXPECT_EQ(quote_windows_arg("a\\b"), "a\\b");
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A folder of this process's own below the temporary folder, removed at exit.
struct TestFolder {
  std::filesystem::path path;
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "palvorn-updates-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& cache_folder() {
  static TestFolder base;
  static const std::filesystem::path folder = base.path / "com.velmora.desktop";
  return folder;
}

TEST(Install, RecognisesInstallerKinds) {
  struct Case {
    std::string data;
    InstallerKind kind;
  } cases[] = {
      {std::string("PK\x03\x04rest", 8), InstallerKind::zip},
      {std::string("PK\x05\x06", 4), InstallerKind::zip},
      {std::string("PK\x07\x08", 4), InstallerKind::zip},
      {std::string("PK00PK\x03\x04", 8), InstallerKind::zip},
      {std::string("PK\x01\x02", 4), InstallerKind::invalid},
      {"MZ", InstallerKind::exe},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), InstallerKind::msi},
      {"!<arch>\ndebian-binary   1", InstallerKind::deb},
      {"!<arch>\nother", InstallerKind::invalid},
      {"M", InstallerKind::invalid},
      {"", InstallerKind::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(recognise_installer(bytes(c.data)), c.kind) << c.data;
}

class NeverStarted : public InstallerLauncher {
 public:
  Result<void> start(const InstallerStart&) override {
    ++starts;
    return {};
  }
  int starts = 0;
};

TEST(Install, UnrecognisedBytesAreNeverHandedOn) {
  NeverStarted launcher;
  int cleanups = 0;
  for (std::string data :
       {std::string("#!/bin/sh\nrm -rf /"), std::string("X"), std::string("PK\x03\x04junk", 8)}) {
    PendingUpdate update;
    update.installer = installer_file_holding(cache_folder(), bytes(data)).value();
    update.cleanup = [&] { ++cleanups; };
    auto result = install_update(update, launcher);
    ASSERT_FALSE(result.ok());
  }
  EXPECT_EQ(launcher.starts, 0);
  EXPECT_EQ(cleanups, 0);
}

// Little-endian fields of a hand-made zip archive.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One stored entry `name` holding `data`, whose headers declare `declared` bytes (through a
// zip64 field when it does not fit in 32 bits).
std::string zip_with_entry(const std::string& name, const std::string& data, std::uint64_t declared) {
  const bool wide = declared >= 0xffffffffu;
  const std::uint32_t crc = crc32_of(data);
  std::string zip;
  put(zip, 0x04034b50, 4);
  put(zip, 45, 2);
  put(zip, 0, 2);  // flags
  put(zip, 0, 2);  // stored
  put(zip, 0, 4);  // time, date
  put(zip, crc, 4);
  put(zip, wide ? 0xffffffffu : data.size(), 4);
  put(zip, wide ? 0xffffffffu : declared, 4);
  put(zip, name.size(), 2);
  put(zip, wide ? 20 : 0, 2);
  zip += name;
  if (wide) {
    put(zip, 0x0001, 2);
    put(zip, 16, 2);
    put(zip, declared, 8);
    put(zip, data.size(), 8);
  }
  zip += data;
  const std::size_t directory = zip.size();
  put(zip, 0x02014b50, 4);
  put(zip, 45, 2);
  put(zip, 45, 2);
  put(zip, 0, 2);
  put(zip, 0, 2);
  put(zip, 0, 4);
  put(zip, crc, 4);
  put(zip, data.size(), 4);
  put(zip, wide ? 0xffffffffu : declared, 4);
  put(zip, name.size(), 2);
  put(zip, wide ? 12 : 0, 2);
  put(zip, 0, 2);  // comment
  put(zip, 0, 2);  // disk
  put(zip, 0, 2);  // internal attributes
  put(zip, 0, 4);  // external attributes
  put(zip, 0, 4);  // offset of the local header
  zip += name;
  if (wide) {
    put(zip, 0x0001, 2);
    put(zip, 8, 2);
    put(zip, declared, 8);
  }
  const std::size_t directory_size = zip.size() - directory;
  put(zip, 0x06054b50, 4);
  put(zip, 0, 4);
  put(zip, 1, 2);
  put(zip, 1, 2);
  put(zip, directory_size, 4);
  put(zip, directory, 4);
  put(zip, 0, 2);
  return zip;
}

class CountingLauncher : public InstallerLauncher {
 public:
  Result<void> start(const InstallerStart&) override {
    ++starts;
    if (refuse) return make_error("refused");
    return {};
  }
  bool refuse = false;
  int starts = 0;
};

TEST(RestartToUpdate, EveryFailedInstallPutsTheUpdateBack) {
  const std::string exe = "MZ" + std::string(300, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool refuse;
  } cases[] = {
      {"an archive entry declaring more than can be allocated", zip_with_entry("setup.exe", exe, 1ull << 62),
       false},
      {"an archive entry declaring more than it holds", zip_with_entry("setup.exe", exe, exe.size() + 1000),
       false},
      {"an archive without an installer", zip_with_entry("readme.txt", "hello", 5), false},
      {"no installer at all", "#!/bin/sh", false},
      {"the start refused", exe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cycle = std::make_shared<UpdateCycle>();
    cycle->updates = std::make_shared<Updates>();
    auto launcher = std::make_shared<CountingLauncher>();
    launcher->refuse = c.refuse;
    cycle->launcher = launcher;
    int exits = 0;
    cycle->exit_process = [&](int) { ++exits; };
    auto update = std::make_shared<PendingUpdate>();
    update->release.version = "1.5.0";
    update->installer = installer_file_holding(cache_folder(), bytes(c.bytes)).value();
    cycle->updates->replace_pending(update);

    Result<void> done;
    EXPECT_NO_THROW(done = restart_to_update(cycle));
    EXPECT_FALSE(done.ok());
    EXPECT_TRUE(has_pending_update(*cycle->updates));
    EXPECT_EQ(cycle->updates->take_pending(), update);
    EXPECT_EQ(exits, 0);
  }
  // The same archive with its true size installs.
  auto cycle = std::make_shared<UpdateCycle>();
  cycle->updates = std::make_shared<Updates>();
  auto launcher = std::make_shared<CountingLauncher>();
  cycle->launcher = launcher;
  int exits = 0;
  cycle->exit_process = [&](int) { ++exits; };
  auto update = std::make_shared<PendingUpdate>();
  update->installer =
      installer_file_holding(cache_folder(), bytes(zip_with_entry("setup.exe", exe, exe.size()))).value();
  cycle->updates->replace_pending(update);
  EXPECT_TRUE(restart_to_update(cycle).ok());
  EXPECT_EQ(launcher->starts, 1);
  EXPECT_EQ(exits, 1);
}

// Each download's folder in the cache folder, by name.
std::set<std::string> download_folders(const std::filesystem::path& cache) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cache)) {
    const auto name = e.path().filename().string();
    if (name.rfind("update-", 0) == 0 && !e.is_symlink()) names.insert(name);
  }
  return names;
}

// A download made in a process of its own, which ends as a crash would, without removing
// anything: at once, or with `end` (a pipe) when something is written to it or the test is gone.
pid_t download_in_other_process(const std::filesystem::path& cache, const int* end = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (end) close(end[1]);
    auto file = installer_file_holding(cache, bytes("!<arch>\ndebian-binary   2.0\n"));
    if (!file) _exit(1);
    char c;
    if (end) (void)!read(end[0], &c, 1);
    _exit(0);
  }
  return pid;
}

// The start sweeps the download folders that earlier runs left (a crash, a fatal exit), but not
// the one a second client still holds, and nothing that is not such a folder.
TEST(Leftovers, SweptAtStartExceptWhatARunningClientHolds) {
  TestFolder base;
  const auto cache = base.path / "cache" / "com.velmora.desktop";

  // Earlier runs: one that ended with its installer waiting, one before its installer existed.
  const pid_t crashed = download_in_other_process(cache);
  int status = 0;
  ASSERT_EQ(waitpid(crashed, &status, 0), crashed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::create_directory(cache / "update-AbCdEf");
  // A second client, running, with its download waiting.
  const auto before_second = download_folders(cache);
  int end[2];
  ASSERT_EQ(pipe(end), 0);
  const pid_t second = download_in_other_process(cache, end);
  std::set<std::string> held;
  for (int i = 0; i < 3000 && held.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& name : download_folders(cache))
      if (!before_second.count(name) && std::filesystem::exists(cache / name / "installer"))
        held.insert(name);
  }
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(download_folders(cache).size(), 3u);
  // Not ours to remove: other entries, and a link named like a download folder leading out.
  const auto outside = base.path / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  std::filesystem::create_directory_symlink(outside, cache / "update-link");
  std::ofstream(cache / "notes") << "x";
  std::filesystem::create_directories(cache / "other" / "update-x");

  auto start = [&] {
    auto cycle = std::make_shared<UpdateCycle>();
    cycle->updates = std::make_shared<Updates>();
    cycle->settings.download_folder = cache;
    UpdateThread thread(cycle, std::chrono::hours(1), std::chrono::hours(4));
    thread.stop();  // the sweep comes before the first sleep
  };
  start();
  EXPECT_EQ(download_folders(cache), held);
  EXPECT_TRUE(std::filesystem::exists(cache / *held.begin() / "installer"));
  EXPECT_TRUE(std::filesystem::is_symlink(cache / "update-link"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
  EXPECT_TRUE(std::filesystem::exists(cache / "notes"));
  EXPECT_TRUE(std::filesystem::exists(cache / "other" / "update-x"));

  // Once the second client is gone too (without its clean-up), the next start takes its folder.
  ASSERT_EQ(write(end[1], "x", 1), 1);
  ASSERT_EQ(waitpid(second, &status, 0), second);
  close(end[0]);
  close(end[1]);
  start();
  EXPECT_TRUE(download_folders(cache).empty());
  EXPECT_TRUE(std::filesystem::is_symlink(cache / "update-link"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
}

}  // namespace
}  // namespace palvorn
