#pragma once
// The picker's listing command: every screen and window, then whether sound can be shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "share/sources.hpp"
#include "util/result.hpp"

namespace palvorn::share {

// Lists on the blocking pool (thumbnails at most 640 wide, 0 for none), then evaluates
// `loopback_audio_supported` there too (false if that fails). Answers {"audio", "sources"} with
// sorted members and nulls written; a failed listing answers its failure's description.
rt::Task<Result<nlohmann::json>> share_sources(std::shared_ptr<SourcePort> port,
                                               std::function<bool()> loopback_audio_supported,
                                               std::uint32_t thumb_width);

}  // namespace palvorn::share
