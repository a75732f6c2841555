/*
 * Writes a double as JSON text: std::to_chars supplies the shortest digits and the exponent, and
 * the code then places the decimal point itself. Non-finite values, the sign and zero are dealt
 * with first, so the layout branches see a positive finite number.
 */
#include "util/json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace palvorn {

std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0.0) return out + "0.0";

  // Scientific form of the shortest round-trip digits: "d.ddde±x".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // For 1234.5 the digits are "12345" and n is 4, so the point goes after the fourth digit; for
  // 0.001234 n is -2, which puts two zeros between "0." and "1234".
  const int n = exp10 + 1;  // 10^(n-1) <= value < 10^n
  const int d = static_cast<int>(digits.size());

  if (d <= n && n <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(n - d), '0');
    out += ".0";
  } else if (0 < n && n < d) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-5 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (d > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(n - 1);
  }
  return out;
}

}  // namespace palvorn
