#pragma once
#include <string>

namespace palvorn {

// The shortest digits that read back as the same double (Ryu), laid out the way the
// client writes numbers everywhere: integral values below 1e16 keep a ".0" (2 -> "2.0"),
// small exponents stay positional (0.001234), others use "1e16" / "1.5e-7".
// Infinity and NaN are written "null".
std::string format_json_number(double value);

}  // namespace palvorn
