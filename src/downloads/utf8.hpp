#pragma once

#include <string_view>

namespace palvorn::downloads_detail {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The longest start of `text` (valid UTF-8) that is at most `max_bytes` long and ends on a code
// point boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace palvorn::downloads_detail
