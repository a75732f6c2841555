#include "notify/text.hpp"

namespace palvorn {

namespace {

// Length of the UTF-8 sequence that starts with `lead`. A stray continuation byte counts as
// one, so malformed input still advances.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < n) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "...";
  return out;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace palvorn
