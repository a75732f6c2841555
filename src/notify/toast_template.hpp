#pragma once
// The toast layout a Windows system takes, chosen from its major version. The freedesktop
// layer has no templates; this stays a pure rule for a Windows implementation of the port.

#include <cstdint>
#include <string_view>

namespace palvorn {

// "ToastGeneric" from major version 7 on (every Windows 10 and 11), else "ToastText04".
std::string_view toast_template(std::uint32_t windows_major_version);

}  // namespace palvorn
