#include "share/audio.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <future>
#include <system_error>
#include <unordered_set>

namespace palvorn::share {

namespace {

// The one sample rule: NaN becomes 0, then clamp to [-1, 1], scale by 32767 and truncate toward
// zero. Within [-1, 1] the scaled value is within [-32767, 32767], so the 16-bit range needs no
// second clamp.
inline std::int16_t sample_to_s16(float x) {
  x = x == x ? x : 0.0f;
  x = std::min(std::max(x, -1.0f), 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(x));
}

}  // namespace

std::int16_t float_to_s16(float x) { return sample_to_s16(x); }

void convert_samples(const std::uint8_t* __restrict in, std::int16_t* __restrict out, std::size_t n) {
  // The captured floats are little-endian, as is this machine, so they are read as they lie.
  static_assert(std::endian::native == std::endian::little);
#if defined(__SSE2__)
  // The same rule eight samples at a time. Left to itself the compiler narrows to 16 bits lane
  // by lane with shuffles, several times slower than this; the saturating pack is exact here
  // because every value is already within 16 bits.
  const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(32767.0f);
  auto eight = [&](const std::uint8_t* p) {
    __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(p + 16));
    a = _mm_and_ps(a, _mm_cmpord_ps(a, a));  // NaN to +0
    b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    a = _mm_mul_ps(_mm_min_ps(_mm_max_ps(a, lo), hi), scale);
    b = _mm_mul_ps(_mm_min_ps(_mm_max_ps(b, lo), hi), scale);
    return _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), eight(in + i * sizeof(float)));
#else
  std::size_t i = 0;
#endif
  for (; i < n; ++i) {
    float x;
    std::memcpy(&x, in + i * sizeof x, sizeof x);
    out[i] = sample_to_s16(x);
  }
}

void convert_chunk(const std::uint8_t* chunk, std::int16_t* out) {
  convert_samples(chunk, out, kAudioSamplesPerChunk);
}

void ByteQueue::append(const std::uint8_t* data, std::size_t n) {
  // Move the unread rest to the front before growing, so the storage stays about one backlog.
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
}

void ByteQueue::drop(std::size_t n) {
  head_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

void SampleQueue::take(const std::uint8_t* data, std::size_t n) {
  // The unread rest (under a chunk, as the reader takes every whole one) moves to the front
  // first, so the storage stays about one delivery.
  if (head_ > 0) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_),
              buf_.begin() + static_cast<std::ptrdiff_t>(tail_), buf_.begin());
    tail_ -= head_;
    head_ = 0;
  }
  const std::size_t joined = partial_n_ > 0 && partial_n_ + n >= sizeof(float) ? 1 : 0;
  const std::size_t skip = joined ? sizeof(float) - partial_n_ : 0;
  const std::size_t whole = (n - skip) / sizeof(float);
  if (buf_.size() < tail_ + joined + whole) buf_.resize(tail_ + joined + whole);
  if (joined) {
    std::memcpy(partial_ + partial_n_, data, skip);
    convert_samples(partial_, buf_.data() + tail_, 1);
    ++tail_;
    data += skip;
    n -= skip;
    partial_n_ = 0;
  }
  convert_samples(data, buf_.data() + tail_, whole);
  tail_ += whole;
  const std::size_t rest = n - whole * sizeof(float);
  std::memcpy(partial_ + partial_n_, data + whole * sizeof(float), rest);
  partial_n_ += rest;
}

Result<void> LoopbackStream::read_to(SoundSink& sink, std::chrono::milliseconds timeout) {
  auto r = read(staged_, timeout);
  if (staged_.size() > 0) {
    sink.take(staged_.front(), staged_.size());
    staged_.drop(staged_.size());
  }
  return r;
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ParentOf& parent_of) {
  // Walks up the parent links; a loop in stale data or a very deep chain ends the walk.
  std::unordered_set<std::uint32_t> seen;
  std::optional<std::uint32_t> cur = pid;
  while (cur && *cur != 0 && seen.insert(*cur).second) {
    if (*cur == root) return true;
    cur = parent_of(*cur);
  }
  return false;
}

bool stream_selected(bool exclude_tree, std::uint32_t target, std::uint32_t pid, const ParentOf& parent_of) {
  bool in_tree = pid != 0 && in_process_tree(pid, target, parent_of);
  return exclude_tree ? !in_tree : in_tree;
}

std::uint32_t stream_process_id(std::optional<std::uint32_t> sec_pid, std::optional<std::uint32_t> app_pid,
                                bool peer_is_server_bridge) {
  if (sec_pid && *sec_pid != 0 && !peer_is_server_bridge) return *sec_pid;
  if (app_pid && *app_pid != 0) return *app_pid;
  return sec_pid.value_or(0);
}

Result<std::unique_ptr<LoopbackStream>> UnavailableLoopbackPort::open(const LoopbackTarget&,
                                                                      const std::atomic<bool>&) {
  return Error{"system sound capture is not available"};
}

bool LoopbackAudioSupport::loopback_audio_supported() {
  std::call_once(once_, [this] {
    bool ok = false;
    try {
      std::thread probe([this, &ok] {
        try {
          std::atomic<bool> stop{false};
          auto opened = port_->open(LoopbackTarget{true, static_cast<std::uint32_t>(::getpid())}, stop);
          ok = opened.ok();
        } catch (...) {
          ok = false;
        }
      });
      probe.join();
    } catch (...) {
      ok = false;
    }
    supported_ = ok;
  });
  return supported_;
}

AudioCapture::AudioCapture(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::stop() {
  stop_->store(true);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void audio_capture_loop(LoopbackStream& stream, room::AudioSource& source, const std::atomic<bool>& stop) {
  SampleQueue queue;
  while (!stop.load()) {
    // The wait is bounded so a stop is seen within about 100 ms even in silence.
    if (!stream.read_to(queue, std::chrono::milliseconds(100))) return;
    while (queue.size() >= kAudioSamplesPerChunk) {
      const std::int16_t* chunk = queue.front();
      queue.drop(kAudioSamplesPerChunk);  // the samples stay in place until the next take
      // Waiting for the push, here on this thread, paces it to the source's play-out; a refused
      // frame is lost. The room library may never answer a push (a track torn down under it):
      // the push gives up once the stop is set.
      if (!source.push(chunk, kAudioFramesPerChunk, stop)) return;
    }
  }
}

Result<std::unique_ptr<AudioCapture>> start_audio_capture(std::shared_ptr<LoopbackPort> port,
                                                          bool exclude_tree, std::uint32_t process_id,
                                                          std::shared_ptr<room::AudioSource> source,
                                                          std::chrono::milliseconds timeout) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Only the thread holds the promise: if it ends without reporting, the wait below sees it.
  std::promise<Result<void>> report;
  auto reported = report.get_future();
  std::thread thread;
  try {
    thread = std::thread([port = std::move(port), target = LoopbackTarget{exclude_tree, process_id},
                          source = std::move(source), stop, report = std::move(report)]() mutable {
      ::pthread_setname_np(::pthread_self(), "share-audio");
      try {
        auto opened = port->open(target, *stop);
        if (!opened) {
          report.set_value(Error{opened.error()});
          return;
        }
        report.set_value(Result<void>{});
        audio_capture_loop(*opened.value(), *source, *stop);
      } catch (...) {
        // Ends the thread; before the report this reads as a start-up that never came.
      }
    });
  } catch (const std::system_error& e) {
    return Error{e.code().message()};
  }

  if (reported.wait_for(timeout) == std::future_status::ready) {
    try {
      auto r = reported.get();
      if (r) return std::make_unique<AudioCapture>(stop, std::move(thread));
      // The thread returns right after reporting its failure: joined, so nothing it held (the
      // room's sound source) outlives the failed start.
      thread.join();
      return Error{r.error()};
    } catch (const std::future_error&) {
      // The thread ended without a report: treated as a start-up that never came.
    }
  }
  stop->store(true);
  thread.detach();
  return Error{"audio_timeout"};
}

}  // namespace palvorn::share
