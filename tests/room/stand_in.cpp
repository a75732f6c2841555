/*
 * Runs the server script under Node as a child process, with one pipe carrying commands to its
 * standard input and another bringing reports from its standard output, one JSON value per line.
 * The constructor blocks until the "listening" report supplies the port and both tokens, so these
 * are usable only once started() is true. Every wait reads through next_line, which consumes the
 * reports: one passed over by a wait is not offered to a later wait, so callers must wait in the
 * order the reports arrive.
 */
#include "stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace palvorn::room::test {

StandIn::StandIn() {
  int in[2];
  int out[2];
  // Close-on-exec keeps the original descriptors out of the child; only the copies made on 0 and 1
  // below survive. Otherwise the child would hold a write end of its own input and never see it
  // end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string node = PALVORN_NODE;
  std::string script = PALVORN_STAND_IN;
  char* argv[] = {node.data(), script.data(), nullptr};
  const int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends; while it held out[1], reading would never reach the end
  // of the stream.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  // With pid_ at -1 the destructor has no child to wait for, and port_ stays 0, so started()
  // answers false.
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  if (auto hello = wait_for_event("listening", std::chrono::seconds(20))) {
    port_ = (*hello)["port"].get<int>();
    token_ = (*hello)["token"].get<std::string>();
    bad_token_ = (*hello)["bad_token"].get<std::string>();
  }
}

StandIn::~StandIn() {
  if (to_child_ >= 0) close(to_child_);  // the server ends when its input ends
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child is still running. It gets five seconds to end by itself, then is killed
    // and reaped with a blocking wait, so no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

void StandIn::command(const nlohmann::json& cmd) {
  const std::string line = cmd.dump() + "\n";
  if (to_child_ >= 0) (void)!write(to_child_, line.data(), line.size());
}

std::optional<nlohmann::json> StandIn::next_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Lines already buffered are served before the deadline is looked at. One read may bring two
    // and a half lines: two calls return the whole ones, and the half stays until its newline
    // arrives.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      // Parsing without exceptions yields a discarded value for a line that is not JSON; it is
      // skipped and not kept in seen.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      seen.push_back(j);
      return j;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as expired.
    if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> StandIn::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (auto j = next_line(deadline)) {
    if (match(*j)) return j;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> StandIn::wait_for_event(const std::string& event,
                                                      std::chrono::milliseconds within) {
  return wait_for([&](const nlohmann::json& j) { return j.value("event", "") == event; }, within);
}

// Returns before the time is up if the child's output ends.
void StandIn::drain(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (next_line(deadline)) {
  }
}

}  // namespace palvorn::room::test
