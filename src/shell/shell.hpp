#pragma once
// The process's main routine on Qt: assembles the shell, runs the event loop, exits.

namespace palvorn::shell {

// Never returns to a caller that continues: its result is the process's exit code.
int app_main(int argc, char** argv);

}  // namespace palvorn::shell
