#include "shell/shell.hpp"
#include "startup/root_sandbox.hpp"
#include "util/fatal.hpp"

int main(int argc, char** argv) {
  // Before anything starts: later the web engine would end the process with only its own line.
  if (auto problem = palvorn::root_without_sandbox_here(argc, argv)) palvorn::fatal(*problem);
  return palvorn::shell::app_main(argc, argv);
}
