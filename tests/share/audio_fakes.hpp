#pragma once
// Stand-ins for the sound tests: an audio source that records what is pushed into it, and a
// display with nothing on it.

#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <vector>

#include "room/room.hpp"
#include "share/share_sources.hpp"
#include "share/sources.hpp"

namespace palvorn::testing {

class RecordingAudioSource : public room::AudioSource {
 public:
  std::optional<Result<void>> push(const std::int16_t* samples, std::size_t samples_per_channel,
                                   const std::atomic<bool>&) override {
    std::lock_guard lock(mu_);
    samples_.insert(samples_.end(), samples, samples + samples_per_channel * 2);
    ++pushes_;
    return Result<void>{};
  }
  void clear() override {}

  std::vector<std::int16_t> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::size_t pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // The left channel of the last `frames` stereo frames (fewer when less was recorded).
  std::vector<float> last_left(std::size_t frames) const {
    std::lock_guard lock(mu_);
    std::size_t have = samples_.size() / 2;
    std::size_t from = have > frames ? have - frames : 0;
    std::vector<float> out;
    for (std::size_t i = from; i < have; ++i) out.push_back(samples_[2 * i] / 32767.0f);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::int16_t> samples_;
  std::size_t pushes_ = 0;
};

// Amplitude of the `freq` component of `x` sampled at `rate` (Goertzel): about the sine's peak
// for a pure tone, near 0 when the tone is absent.
inline double tone_amplitude(const std::vector<float>& x, double freq, double rate = 48000) {
  if (x.empty()) return 0;
  double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The command's answer as compact text, or "error: " and its rejection.
inline rt::Task<std::string> share_sources_text(std::shared_ptr<share::SourcePort> port,
                                                std::function<bool()> sound, std::uint32_t thumb_width) {
  // The call is its own statement: GCC 12 destroys the arguments of a call made inside a
  // co_await expression twice.
  auto listing = share::share_sources(port, sound, thumb_width);
  auto r = co_await std::move(listing);
  co_return r.ok() ? r.value().dump() : "error: " + r.error();
}

class EmptySourcePort : public share::SourcePort {
 public:
  std::optional<std::vector<std::optional<share::Rect>>> monitors() override { return std::nullopt; }
  std::optional<std::vector<std::int64_t>> windows() override { return std::nullopt; }
  std::optional<share::WindowFacts> window_facts(std::int64_t) override { return std::nullopt; }
  std::optional<std::string> process_image_path(std::uint32_t) override { return std::nullopt; }
  std::optional<share::BgraImage> window_icon(std::int64_t) override { return std::nullopt; }
  std::optional<share::BgraImage> grab_screen(const share::Rect&) override { return std::nullopt; }
  std::optional<share::BgraImage> grab_window(std::int64_t) override { return std::nullopt; }
};

}  // namespace palvorn::testing
