#pragma once
// The share's failures that callers act on, as kinds beside the texts the page sees.

#include <string_view>

#include "util/result.hpp"

namespace palvorn::share {

enum class ShareFault : int {
  unknown_source = 1,  // "unknown_source": no such screen or window id
  source_gone,         // "source_gone": the window went away before the share started
  window_gone,         // "window_gone": the window cannot be captured (any more)
};

constexpr std::string_view fault_text(ShareFault fault) {
  switch (fault) {
    case ShareFault::unknown_source:
      return "unknown_source";
    case ShareFault::source_gone:
      return "source_gone";
    case ShareFault::window_gone:
      return "window_gone";
  }
  return "";
}

inline Error share_error(ShareFault fault) {
  return Error{std::string(fault_text(fault)), static_cast<int>(fault)};
}

template <class R>
bool failed_with(const R& result, ShareFault fault) {
  return !result.ok() && result.error_kind() == static_cast<int>(fault);
}

}  // namespace palvorn::share
