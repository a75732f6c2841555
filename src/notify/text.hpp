#pragma once
// Text rules for what a notification shows.

#include <cstddef>
#include <string>
#include <string_view>

namespace palvorn {

// At most `n` Unicode scalar values of `text`, followed by "..." when any were cut. Counts
// UTF-8 sequences, so a character outside the Basic Multilingual Plane counts once and is
// never split.
std::string truncate_chars(std::string_view text, std::size_t n);

// `text` with &, < and > written as entities, so a server that reads body markup shows them
// literally instead of as markup.
std::string escape_markup(std::string_view text);

}  // namespace palvorn
