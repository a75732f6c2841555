/*
 * Starts a helper program with its stdin and stdout on two pipes and talks to it in lockstep: one
 * line out, one line back, so a command returns only once the program has answered or closed its
 * output.
 */
#pragma once
// The test-window program (PALVORN_TEST_WINDOW), driven line by line over pipes: each command
// creates, paints or destroys a window with a known title, class, icon and colour.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace palvorn {

class TestWindows {
 public:
  TestWindows() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Were this write end left open here, the child would never see end of file on its own stdin
      // after the parent closes to_.
      close(in[1]);
      close(out[0]);
      execl(PALVORN_TEST_WINDOW, PALVORN_TEST_WINDOW, nullptr);
      // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    close(in[0]);
    // With this copy open, fgets in cmd would hang instead of returning null once the child has
    // exited.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~TestWindows() {
    fclose(to_);
    fclose(from_);
    int status;
    if (waitpid(pid_, &status, 0) != pid_) kill(pid_, SIGKILL);
  }
  std::string cmd(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    // A stream on a pipe is fully buffered: unflushed, the command would stay here while fgets
    // waits for its answer.
    std::fflush(to_);
    char buf[256] = {};
    if (!std::fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::int64_t create(int w, int h, const std::string& color, const std::string& title,
                      const std::string& icon = "none", bool decorated = true,
                      const std::string& cls = "Palvorntest") {
    // create(300, 200, "red", "My window") sends "new 300 200 red Palvorntest none 1 My window";
    // stoll throws if the reply is empty or doesn't start with a number.
    return std::stoll(cmd("new " + std::to_string(w) + " " + std::to_string(h) + " " + color + " " + cls +
                          " " + icon + " " + (decorated ? "1" : "0") + " " + title));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

}  // namespace palvorn
