#pragma once
// System sound of a share: the capture thread "share-audio" that turns captured 48 kHz stereo
// float sound into the room's 10 ms 16-bit frames, its start-up report and stop, the once-per-
// process answer to "can sound be shared here", and the rule that picks which programs' output
// streams feed the capture. The sound server is reached through LoopbackPort.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "room/room.hpp"
#include "util/result.hpp"

namespace palvorn::share {

inline constexpr std::uint32_t kAudioSampleRate = 48000;
inline constexpr std::uint32_t kAudioChannels = 2;
inline constexpr std::size_t kAudioFramesPerChunk = 480;  // 10 ms
inline constexpr std::size_t kAudioSamplesPerChunk = kAudioFramesPerChunk * kAudioChannels;
inline constexpr std::size_t kAudioChunkBytes = kAudioSamplesPerChunk * sizeof(float);  // 3840

// One float sample to 16 bits: clamped to [-1, 1], scaled by 32767, truncated; NaN gives 0.
std::int16_t float_to_s16(float x);
// `n` little-endian floats to `n` samples, by the rule above.
void convert_samples(const std::uint8_t* in, std::int16_t* out, std::size_t n);
// 960 little-endian floats (one chunk) to 960 samples.
void convert_chunk(const std::uint8_t* chunk, std::int16_t* out);

// Takes captured sound as it arrives: interleaved little-endian float stereo at 48 kHz. The
// bytes are valid only during the call.
class SoundSink {
 public:
  virtual void take(const std::uint8_t* data, std::size_t n) = 0;

 protected:
  ~SoundSink() = default;
};

// First-in first-out bytes of captured sound. Grows as needed; the storage is reused.
class ByteQueue : public SoundSink {
 public:
  void take(const std::uint8_t* data, std::size_t n) override { append(data, n); }
  void append(const std::uint8_t* data, std::size_t n);
  std::size_t size() const { return buf_.size() - head_; }
  // The first unread byte; valid until the next append or drop.
  const std::uint8_t* front() const { return buf_.data() + head_; }
  // Forgets the first n bytes (n <= size()).
  void drop(std::size_t n);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

// Captured sound converted to 16 bits as it is taken, first in first out: the floats are read
// once, where they lie, and never copied as floats. A sample split across two deliveries is
// joined. The storage is reused.
class SampleQueue final : public SoundSink {
 public:
  void take(const std::uint8_t* data, std::size_t n) override;
  std::size_t size() const { return tail_ - head_; }
  // The first unread sample; valid until the next take or drop.
  const std::int16_t* front() const { return buf_.data() + head_; }
  // Forgets the first n samples (n <= size()).
  void drop(std::size_t n) { head_ += n; }

 private:
  std::vector<std::int16_t> buf_;  // [head_, tail_) unread; beyond tail_ spare room
  std::size_t head_ = 0, tail_ = 0;
  std::uint8_t partial_[sizeof(float)] = {};  // the bytes of a sample not yet whole
  std::size_t partial_n_ = 0;
};

// Parent of a process, or none when it cannot be read (gone, or the top of the tree).
using ParentOf = std::function<std::optional<std::uint32_t>(std::uint32_t pid)>;

// Whether `pid` is `root` or one of its descendants.
bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ParentOf& parent_of);

// Whether an output stream of process `pid` is captured: in the target's tree when including,
// outside it when excluding. An unknown process (0) is outside every tree.
bool stream_selected(bool exclude_tree, std::uint32_t target, std::uint32_t pid, const ParentOf& parent_of);

// Which process an output stream belongs to. The sound server's own record of the peer
// (`sec_pid`, from the socket credentials) is trusted; the pid a program reports about itself
// counts only when there is no such record, or when the peer is the server's own bridge for
// another sound protocol, which connects on its programs' behalf and records them itself.
std::uint32_t stream_process_id(std::optional<std::uint32_t> sec_pid, std::optional<std::uint32_t> app_pid,
                                bool peer_is_server_bridge);

struct LoopbackTarget {
  bool exclude_tree = false;
  std::uint32_t process_id = 0;
};

// One open loopback capture; used only on the thread that opened it.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  // Waits up to `timeout` for captured sound and appends all that has arrived (interleaved
  // little-endian float stereo at 48 kHz) to `out`. An error means the capture cannot go on.
  virtual Result<void> read(ByteQueue& out, std::chrono::milliseconds timeout) = 0;
  // The same wait, but what has arrived goes to `sink` as it arrives. A stream that can hand
  // over the sound server's buffers directly saves the copy into a queue; by default this goes
  // through read.
  virtual Result<void> read_to(SoundSink& sink, std::chrono::milliseconds timeout);

 private:
  ByteQueue staged_;  // the default read_to's
};

// The sound server as the share sees it.
class LoopbackPort {
 public:
  virtual ~LoopbackPort() = default;
  // Opens a capture of the target's sound, following its programs' streams as they come and
  // go. Called on the thread that will read it; gives up early when `stop` is set. The error
  // is the sound server layer's text.
  virtual Result<std::unique_ptr<LoopbackStream>> open(const LoopbackTarget& target,
                                                       const std::atomic<bool>& stop) = 0;
};

// A port for builds and sessions without a sound server: every open fails.
class UnavailableLoopbackPort : public LoopbackPort {
 public:
  Result<std::unique_ptr<LoopbackStream>> open(const LoopbackTarget&, const std::atomic<bool>&) override;
};

// Whether sound can be shared in this process: probed once, on a thread of its own, by opening
// (and dropping) an exclude capture of the client's own tree. Callers during the probe wait for it.
class LoopbackAudioSupport {
 public:
  explicit LoopbackAudioSupport(std::shared_ptr<LoopbackPort> port) : port_(std::move(port)) {}
  bool loopback_audio_supported();

 private:
  std::shared_ptr<LoopbackPort> port_;
  std::once_flag once_;
  bool supported_ = false;
};

// One running sound capture. Destroying it stops it.
class AudioCapture {
 public:
  AudioCapture(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Sets the stop flag and waits for the thread; later calls do nothing.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

inline constexpr std::chrono::seconds kAudioStartTimeout{5};

// Starts the thread "share-audio" capturing the target's sound into `source`, each push
// awaited on that thread. Blocks until the thread reports (at most `timeout`). Errors: the port's
// text, the system's text when the thread cannot start, or "audio_timeout" (the late thread
// then stops by itself).
Result<std::unique_ptr<AudioCapture>> start_audio_capture(
    std::shared_ptr<LoopbackPort> port, bool exclude_tree, std::uint32_t process_id,
    std::shared_ptr<room::AudioSource> source, std::chrono::milliseconds timeout = kAudioStartTimeout);

inline void stop_audio_capture(AudioCapture& capture) { capture.stop(); }

// The capture loop after start-up: reads, converting as the sound arrives, cuts 960-sample chunks and pushes
// each, waiting for the push, until `stop` is set (read at least every 100 ms) or the stream fails.
void audio_capture_loop(LoopbackStream& stream, room::AudioSource& source, const std::atomic<bool>& stop);

}  // namespace palvorn::share
