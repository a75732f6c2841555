#include "share/share_sources.hpp"

#include <algorithm>
#include <exception>

namespace palvorn::share {

rt::Task<Result<nlohmann::json>> share_sources(std::shared_ptr<SourcePort> port,
                                               std::function<bool()> loopback_audio_supported,
                                               std::uint32_t thumb_width) {
  const std::uint32_t t = std::min(thumb_width, kMaxThumbWidth);
  std::vector<ShareSource> sources;
  try {
    sources = co_await rt::run_blocking([port, t] { return list_sources(*port, t); });
  } catch (const std::exception& e) {
    co_return Error{e.what()};
  } catch (...) {
    co_return Error{"the listing task failed"};
  }

  // Only after the list: the first evaluation may block while the sound server is probed.
  bool audio = false;
  try {
    audio = co_await rt::run_blocking([f = std::move(loopback_audio_supported)] { return f(); });
  } catch (...) {
    audio = false;
  }

  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sources) list.push_back(to_json(s));
  co_return nlohmann::json{{"audio", audio}, {"sources", std::move(list)}};
}

}  // namespace palvorn::share
