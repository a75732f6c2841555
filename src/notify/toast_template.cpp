/*
 * One threshold comparison; both results are string literals, so the view stays valid.
 */
#include "notify/toast_template.hpp"

namespace palvorn {

std::string_view toast_template(std::uint32_t windows_major_version) {
  return windows_major_version >= 7 ? "ToastGeneric" : "ToastText04";
}

}  // namespace palvorn
