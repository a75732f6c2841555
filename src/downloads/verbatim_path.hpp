#pragma once
// The Windows form of a path to show: a verbatim drive path ("\\?\C:\…") that means the same
// without its prefix loses it. Linux paths never carry the prefix; this rule is for a Windows
// implementation of the file manager port.

#include <string>
#include <string_view>

namespace palvorn {

std::string simplify_verbatim_path(std::string_view path);

}  // namespace palvorn
