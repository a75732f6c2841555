#pragma once
// Sound test pieces: a tone file for pw-play, and a child process (a player, a shell) that is
// ended with everything it started when the test is done with it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace palvorn::testing {

// A WAV file of 16-bit stereo at 48 kHz: a sine of `freq` Hz at a quarter of full scale.
inline constexpr double kToneAmplitude = 0.25;
inline void write_tone_wav(const std::filesystem::path& path, double freq, int seconds) {
  const std::uint32_t rate = 48000, frames = rate * static_cast<std::uint32_t>(seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4), u32(36 + frames * 4), out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  out.write("data", 4), u32(frames * 4);
  std::vector<std::int16_t> buf(static_cast<std::size_t>(frames) * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::int16_t>(kToneAmplitude * 32767 * std::sin(2 * std::numbers::pi * freq * i / rate));
    buf[2 * i] = buf[2 * i + 1] = s;
  }
  out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 2));
}

// A child process in a process group of its own, ended (by the group's id, which is the
// child's) at scope end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

}  // namespace palvorn::testing
