// A 100 MB installer from a local HTTPS server (127.0.0.1:27927) into memory: the updater's
// download against the curl tool's own on the same server in the same run, best of five each,
// and the updater's peak memory growth against the installer's size. Prints the figures; it
// fails only when a download fails.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "updates/updater.hpp"

using namespace palvorn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 27927;
constexpr std::size_t kSize = 100u * 1000u * 1000u;
constexpr int kRounds = 5;

long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Incompressible bytes written in pieces, so the file is never whole in this process.
void write_installer(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> piece(1 << 17);
  for (std::size_t done = 0; done < kSize;) {
    for (auto& w : piece) w = rng();
    const std::size_t n = std::min(kSize - done, piece.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The curl tool fetching the same URL with the same CA into nothing; -1 on failure.
double curl_seconds(const std::string& url, const std::filesystem::path& ca) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(PALVORN_CURL, "curl", "-sSf", "--cacert", ca.c_str(), "-o", "/dev/null", url.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/palvorn-update-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const auto installer = dir / "palvorn.deb";
  write_installer(installer);
  int code = 0;
  {
    testing::UpdateServer server(dir, kPort);
    server.set_routes({{"/palvorn.deb",
                        {{"status", 200},
                         {"bodyFile", installer.string()},
                         {"headers", nlohmann::json::array({{"Content-Length", std::to_string(kSize)}})}}}});
    UpdaterSettings settings;
    settings.endpoints = {server.url("/latest.json")};
    settings.current_version = "1.4.4";
    settings.ca_file = server.ca().string();
    settings.download_folder = dir / "cache";
    auto updater = updater_build(settings);
    if (!updater) {
      std::fprintf(stderr, "updater: %s\n", updater.error().c_str());
      return 1;
    }
    UpdateRelease release{"1.5.0", std::nullopt, server.url("/palvorn.deb"), "", {}};

    // Memory first, before anything else large was allocated in this process.
    const long rss_before = max_rss_kib();
    double ours = 1e9, theirs = 1e9;
    long peak_growth_kib = 0;
    for (int round = 0; round < kRounds && code == 0; ++round) {
      const auto start = Clock::now();
      auto bytes = download_release(updater.value(), release, nullptr);
      const double took = seconds_since(start);
      if (!bytes || bytes.value()->size() != kSize) {
        std::fprintf(stderr, "download failed: %s\n", bytes ? "short body" : bytes.error().c_str());
        code = 1;
        break;
      }
      if (round == 0) peak_growth_kib = max_rss_kib() - rss_before;
      ours = std::min(ours, took);
      const double c = curl_seconds(release.download_url, server.ca());
      if (c < 0) {
        std::fprintf(stderr, "curl failed\n");
        code = 1;
        break;
      }
      theirs = std::min(theirs, c);
    }
    if (code == 0) {
      const double mb = kSize / 1e6;
      std::printf("installer: %.0f MB\n", mb);
      std::printf("updater download: %.3f s (%.1f MB/s)\n", ours, mb / ours);
      std::printf("curl download:    %.3f s (%.1f MB/s)\n", theirs, mb / theirs);
      std::printf("throughput ratio (updater / curl): %.3f (goal >= 0.9)\n", theirs / ours);
      std::printf("peak memory growth / installer size: %.3f (goal <= 1.1)\n",
                  peak_growth_kib * 1024.0 / static_cast<double>(kSize));
    }
  }
  std::filesystem::remove_all(dir);
  return code;
}
