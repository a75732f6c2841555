#pragma once
// What a source id resolves to: a monitor by its position in the display's monitor list,
// or a top-level window by its handle (the X window id on this platform).

#include <cstdint>
#include <variant>

namespace palvorn::share {

struct ScreenTarget {
  std::uint64_t index = 0;
  bool operator==(const ScreenTarget&) const = default;
};
struct WindowTarget {
  std::int64_t handle = 0;
  bool operator==(const WindowTarget&) const = default;
};
using SourceTarget = std::variant<ScreenTarget, WindowTarget>;

}  // namespace palvorn::share
