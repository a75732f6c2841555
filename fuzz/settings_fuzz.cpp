// The settings reader takes whatever is on disk: it must never crash or throw, must only ever
// produce finite zoom values, and whatever it yields must survive a write and a re-read unchanged.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palvorn;
  const Settings got = parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!std::isfinite(got.zoom)) __builtin_trap();

  const std::string text = settings_to_json(got.minimize_to_tray, got.zoom);
  const Settings back = parse_settings(text);
  if (back.minimize_to_tray != got.minimize_to_tray) __builtin_trap();
  if (std::memcmp(&back.zoom, &got.zoom, sizeof got.zoom) != 0) __builtin_trap();
  return 0;
}
