#include "util/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace palvorn {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, unbuffered: nothing after this point runs.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(EXIT_FAILURE);
}

}  // namespace palvorn
