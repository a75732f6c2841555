#include "share/share_sources.hpp"

#include <algorithm>
#include <exception>

namespace palvorn::share {

rt::Task<Result<nlohmann::json>> share_sources(std::shared_ptr<SourcePort> port,
                                               std::function<bool()> loopback_audio_supported,
                                               std::uint32_t thumb_width) {
  const std::uint32_t t = std::min(thumb_width, kMaxThumbWidth);
  // Failures are caught on the pool thread and come back as values.
  struct Listed {
    std::vector<ShareSource> sources;
    std::optional<std::string> failure;
  };
  // Jobs are named and copied in: GCC 12 destroys a temporary passed into a coroutine twice.
  auto list_job = [port, t]() -> Listed {
    try {
      return Listed{list_sources(*port, t), std::nullopt};
    } catch (const std::exception& e) {
      return Listed{{}, std::string(e.what())};
    } catch (...) {
      return Listed{{}, std::string("the listing task failed")};
    }
  };
  auto listed = co_await rt::run_blocking(list_job);
  if (listed.failure) co_return Error{*listed.failure};
  const auto& sources = listed.sources;

  // Only after the list: the first evaluation may block while the sound server is probed.
  auto probe_job = [f = std::move(loopback_audio_supported)] {
    try {
      return f();
    } catch (...) {
      return false;
    }
  };
  bool audio = co_await rt::run_blocking(probe_job);

  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sources) list.push_back(to_json(s));
  co_return nlohmann::json{{"audio", audio}, {"sources", std::move(list)}};
}

}  // namespace palvorn::share
