// Prints the shortcut script and its developer-tools variant as a Node module, for the
// Node test that drives it with key events.
#include <iostream>

#include "bridge/bridge.hpp"

int main() {
  std::cout << "module.exports = {\n  plain: " << nlohmann::json(palvorn::shortcut_script(false)).dump()
            << ",\n  devtools: " << nlohmann::json(palvorn::shortcut_script(true)).dump() << "\n};\n";
  return 0;
}
