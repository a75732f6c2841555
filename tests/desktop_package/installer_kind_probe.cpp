// Prints the installer kind the client at argv[1] reads from its package's marker.
#include <cstdio>

#include "updates/channel.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%s\n", palvorn::installed_bundle_kind(argv[1]).c_str());
  return 0;
}
