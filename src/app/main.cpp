/*
 * Passes the command line to app_main and exits with its result.
 */
#include "shell/shell.hpp"

int main(int argc, char** argv) { return palvorn::shell::app_main(argc, argv); }
