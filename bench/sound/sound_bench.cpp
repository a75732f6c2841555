// CPU cost of sharing a program's sound: the share's sound thread ("share-audio": PipeWire
// loop, conversion to 16 bits as the sound arrives, each push awaited) per second of captured audio,
// against a bare PipeWire capture stream on a thread of its own that only copies the same
// samples out of its buffers. Same daemon, same player, same run; the two take turns so load
// from elsewhere hits both alike. Prints both, the ratio of each pair of turns (median and
// range) and of the sums; the goal is at most 1.2x.
//
// Runs inside tests/support/pipewire-session.sh. The bare stream takes the player's sound from
// the monitor of the session's only sink (the player is the only program playing), so both
// receive the same 48 kHz stereo float samples in the same quanta.

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define PALVORN_CALLGRIND 1
#endif

#include "platform/pipewire/pipewire_loopback.hpp"
#include "room/livekit.hpp"
#include "room/publish_options.hpp"
#include "runtime/runtime.hpp"
#include "share/audio.hpp"
#include "support/tone_player.hpp"

extern char** environ;

using namespace std::chrono_literals;
using namespace palvorn;
namespace fs = std::filesystem;

namespace {

using palvorn::testing::write_tone_wav;

constexpr auto kWindow = 5s;  // one measured turn
constexpr int kTurns = 5;     // turns of each; a ratio per pair of turns, their median and range
constexpr double kRate = 48000;

// CPU seconds of one thread of this process, by its kernel id. The clock id is the kernel's
// encoding of a per-thread scheduler clock, the same one pthread_getcpuclockid makes; it lets
// us read a thread we did not create (the share's own).
double thread_cpu_seconds(pid_t tid) {
  const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The thread of this process with the given name, or none.
std::optional<pid_t> find_thread(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return std::nullopt;
}

// Takes the pushed frames and only counts them: the room's own work is not the sound thread's.
class CountingSource : public room::AudioSource {
 public:
  std::optional<Result<void>> push(const std::int16_t*, std::size_t samples_per_channel,
                                   const std::atomic<bool>&) override {
    frames_ += samples_per_channel;
    return Result<void>{};
  }
  void clear() override {}
  std::uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<std::uint64_t> frames_{0};
};

struct Turn {
  double thread_cpu = 0;   // the capturing thread
  double process_cpu = 0;  // the whole process (PipeWire's data thread, the pushes' workers)
  double audio_s = 0;      // seconds of sound captured
  double wakes = 0;        // times the capturing thread went to sleep and was woken
};

// Times a thread of this process has given up the processor of its own accord so far.
double voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stod(line.substr(24));
  return 0;
}

// Waits until frames flow (bounded: a player being linked takes well under 15 s), then measures
// one window.
template <class Frames>
std::optional<Turn> measure(const char* what, pid_t tid, Frames frames) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (frames() < 48000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (frames() < 48000) return std::nullopt;
    // Under valgrind --tool=callgrind --separate-threads=yes each window is dumped on its own:
    // instructions per thread, counted the same however loaded the machine is. Through
    // callgrind_control, because the client requests zero and dump only the calling thread.
#ifdef PALVORN_CALLGRIND
  if (RUNNING_ON_VALGRIND)
    (void)!std::system(("callgrind_control -z " + std::to_string(::getpid()) + " >/dev/null").c_str());
#endif
  const double t0 = thread_cpu_seconds(tid), p0 = process_cpu_seconds(), w0 = voluntary_switches(tid);
  const auto f0 = frames();
  std::this_thread::sleep_for(kWindow);
  const double t1 = thread_cpu_seconds(tid), p1 = process_cpu_seconds(), w1 = voluntary_switches(tid);
  const auto f1 = frames();
#ifdef PALVORN_CALLGRIND
  if (RUNNING_ON_VALGRIND)
    (void)!std::system(
        ("callgrind_control -d " + std::string(what) + " " + std::to_string(::getpid()) + " >/dev/null")
            .c_str());
  if (RUNNING_ON_VALGRIND)
    std::printf("callgrind window %s: %.2f s of audio\n", what, static_cast<double>(f1 - f0) / kRate);
#else
  (void)what;
#endif
  if (t0 < 0 || t1 < 0) return std::nullopt;
  return Turn{t1 - t0, p1 - p0, static_cast<double>(f1 - f0) / kRate, w1 - w0};
}

std::optional<Turn> share_turn(const std::shared_ptr<share::LoopbackPort>& port, std::uint32_t player) {
  auto source = std::make_shared<CountingSource>();
  auto capture = share::start_audio_capture(port, false, player, source);
  if (!capture) {
    std::fprintf(stderr, "sound_bench: capture: %s\n", capture.error().c_str());
    return std::nullopt;
  }
  auto tid = find_thread("share-audio");
  if (!tid) return std::nullopt;
  auto turn = measure("share", *tid, [&] { return source->frames(); });
  capture.value()->stop();
  return turn;
}

// The reference: a capture stream of the sink's monitor, its own loop on its own thread, whose
// process callback copies each buffer's samples out and gives the buffer back.
class BareCapture {
 public:
  BareCapture() : thread_([this] { run(); }) {}
  ~BareCapture() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t frames() const { return frames_.load(); }
  pid_t tid() const { return tid_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "bench-bare");  // told apart from ours in a profile
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    pw_loop* loop = pw_loop_new(nullptr);
    pw_loop_enter(loop);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!core) {
      failed_ = true;
    } else {
      auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                      PW_KEY_NODE_NAME, "palvorn-bench-bare", PW_KEY_TARGET_OBJECT,
                                      "palvorn-test-sink", PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr);
      stream_ = pw_stream_new(core, "palvorn-bench-bare", props);
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* d) { static_cast<BareCapture*>(d)->on_process(); };
        return e;
      }();
      spa_hook listener{};
      pw_stream_add_listener(stream_, &listener, &events, this);
      std::uint8_t pod_buf[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buf, sizeof pod_buf);
      spa_audio_info_raw info{};
      info.format = SPA_AUDIO_FORMAT_F32_LE;
      info.rate = 48000;
      info.channels = 2;
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
      const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
      const auto flags =
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
      if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) failed_ = true;
      while (!stop_ && !failed_) pw_loop_iterate(loop, 100);
      pw_stream_destroy(stream_);
    }
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    pw_loop_leave(loop);
    pw_loop_destroy(loop);
  }

  void on_process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
      const std::uint32_t off = std::min(d.chunk->offset, d.maxsize);
      const std::uint32_t n = std::min(d.chunk->size, d.maxsize - off);
      const auto* p = static_cast<const std::uint8_t*>(d.data) + off;
      copy_.assign(p, p + n);
      frames_ += n / 8;
    }
    pw_stream_queue_buffer(stream_, b);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<std::uint64_t> frames_{0};
  pw_stream* stream_ = nullptr;
  std::vector<std::uint8_t> copy_;
  std::thread thread_;
};

std::optional<Turn> bare_turn() {
  BareCapture bare;
  while (bare.tid() == 0) std::this_thread::sleep_for(1ms);
  if (bare.failed()) return std::nullopt;
  return measure("bare", bare.tid(), [&] { return bare.frames(); });
}

// What the room library's own sound source adds to the sound thread per push: the request
// made on this thread and the wait for the library's answer, handed to this thread directly.
// Measured on a source of the library with no room (its queue plays out all the same), after
// the turns, so the library's threads are not in the figures above. CPU of this thread per
// push, in seconds, or none when the library cannot be loaded or does not answer.
std::optional<double> library_push_cpu() {
  auto client = room::livekit_client();
  if (!client) {
    std::fprintf(stderr, "sound_bench: %s\n", client.error().c_str());
    return std::nullopt;
  }
  auto source = client.value()->create_audio_source(room::screen_audio_source_options());
  if (!source) return std::nullopt;
  std::vector<std::int16_t> samples(share::kAudioSamplesPerChunk);
  // A library that stops answering ends the measurement instead of the bench.
  std::atomic<bool> stop{false};
  std::thread deadline([&stop] {
    for (int i = 0; i < 200 && !stop.load(); ++i) std::this_thread::sleep_for(50ms);
    stop = true;
  });
  // The first 100 ms only fill the queue; from then on each push waits for play-out, as the
  // sound thread's do.
  constexpr int kFill = 20, kPushes = 300;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  double t0 = 0;
  bool ok = true;
  for (int i = 0; i < kFill + kPushes && ok; ++i) {
    if (i == kFill) t0 = thread_cpu_seconds(self);
    auto r = source.value()->push(samples.data(), share::kAudioFramesPerChunk, stop);
    ok = r && r->ok();
  }
  const double t1 = thread_cpu_seconds(self);
  const bool in_time = !stop.exchange(true);
  deadline.join();
  if (!ok || !in_time) return std::nullopt;
  return (t1 - t0) / kPushes;
}

}  // namespace

int main() {
  pw_init(nullptr, nullptr);
  const auto dir = fs::temp_directory_path() / ("palvorn-sound-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Outlasts every turn and the set-up of each.
  const auto file = (dir / "1000.wav").string();
  write_tone_wav(file, 1000, 120);

  std::string prog = "pw-play", arg = file;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t player = 0;
  if (posix_spawnp(&player, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "sound_bench: cannot start pw-play\n");
    return 1;
  }

  auto port = pipewire::make_pipewire_loopback_port();
  Turn ours, bare;
  std::vector<double> ratios;  // the sound thread's CPU per s of audio over the bare stream's, per pair
  bool ok = true;
  for (int i = 0; i < kTurns && ok; ++i) {
    auto a = share_turn(port, static_cast<std::uint32_t>(player));
    auto b = bare_turn();
    ok = a && b && a->audio_s > 0 && b->audio_s > 0 && b->thread_cpu > 0;
    if (!ok) break;
    ours.thread_cpu += a->thread_cpu, ours.process_cpu += a->process_cpu, ours.audio_s += a->audio_s;
    bare.thread_cpu += b->thread_cpu, bare.process_cpu += b->process_cpu, bare.audio_s += b->audio_s;
    ours.wakes += a->wakes, bare.wakes += b->wakes;
    ratios.push_back((a->thread_cpu / a->audio_s) / (b->thread_cpu / b->audio_s));
  }
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  fs::remove_all(dir);
  if (!ok || ratios.empty()) {
    std::fprintf(stderr, "sound_bench: measurement failed (no sound captured)\n");
    return 1;
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;

  const double ours_t = ours.thread_cpu / ours.audio_s, bare_t = bare.thread_cpu / bare.audio_s;
  const double ours_p = ours.process_cpu / ours.audio_s, bare_p = bare.process_cpu / bare.audio_s;
  std::printf("system sound capture, 48 kHz stereo, %.1f s of audio each\n", ours.audio_s);
  std::printf("  sound thread \"share-audio\": %.3f ms CPU per s of audio\n", ours_t * 1000);
  std::printf("  bare capture thread:        %.3f ms CPU per s of audio\n", bare_t * 1000);
  std::printf("  ratio, median of %zu pairs:  %.2f (pairs %.2f-%.2f; goal <= 1.2)\n", ratios.size(), median,
              ratios.front(), ratios.back());
  std::printf("  ratio of the sums:          %.2f\n", ours_t / bare_t);
  std::printf("  wake-ups per s of audio:    sound thread %.0f, bare %.0f\n", ours.wakes / ours.audio_s,
              bare.wakes / bare.audio_s);
  std::printf("  whole process, share:       %.3f ms CPU per s of audio\n", ours_p * 1000);
  std::printf("  whole process, bare:        %.3f ms CPU per s of audio\n", bare_p * 1000);
  std::printf("  whole-process ratio:        %.2f\n", ours_p / bare_p);
  // 100 pushes per second of audio (10 ms chunks).
  if (auto push = library_push_cpu())
    std::printf(
        "  not above: the room library's source, its 100 pushes on the sound thread: ~%.3f ms CPU per s of "
        "audio\n",
        *push * 100 * 1000);
  else
    std::printf("  not above: the room library's source could not be measured here\n");
  return 0;
}
