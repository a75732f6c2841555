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
  // The bodies go to run_blocking as named values: a lambda temporary as a coroutine argument is
  // destroyed twice by GCC 12, which frees what it captured twice.
  auto listing = [port, t]() -> Listed {
    try {
      return Listed{list_sources(*port, t), std::nullopt};
    } catch (const std::exception& e) {
      return Listed{{}, std::string(e.what())};
    } catch (...) {
      return Listed{{}, std::string("the listing task failed")};
    }
  };
  auto listed = co_await rt::run_blocking(listing);
  if (listed.failure) co_return Error{*listed.failure};
  const auto& sources = listed.sources;

  // Only after the list: the first evaluation may block while the sound server is probed.
  auto sound = [f = loopback_audio_supported] {
    try {
      return f();
    } catch (...) {
      return false;
    }
  };
  bool audio = co_await rt::run_blocking(sound);

  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sources) list.push_back(to_json(s));
  co_return nlohmann::json{{"audio", audio}, {"sources", std::move(list)}};
}

}  // namespace palvorn::share
