#include "shell/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace palvorn::shell {
namespace {

constexpr std::array<int, 3> kExitSignals = {SIGTERM, SIGINT, SIGHUP};

// A signal handler can reach nothing but static storage: the write end of the pipe and whether
// a signal came already. Only one ExitSignals exists per process.
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_signalled{false};

void on_signal(int sig) {
  if (g_signalled.exchange(true)) {
    // The second one: the exit is taking too long for whoever sent it. End as the signal would.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(g_write_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> request_exit) : request_exit_(std::move(request_exit)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  g_write_fd.store(fds[1]);
  g_signalled.store(false);
  notifier_ = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &ExitSignals::on_readable);
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kExitSignals) ::sigaction(sig, &sa, nullptr);
}

ExitSignals::~ExitSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kExitSignals) ::sigaction(sig, &dfl, nullptr);
  notifier_.reset();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (const int w = g_write_fd.exchange(-1); w >= 0) ::close(w);
}

void ExitSignals::on_readable() {
  char bytes[16];
  while (::read(read_fd_, bytes, sizeof bytes) > 0) {
  }
  // Once: later signals never reach here (the handler ends the process instead).
  notifier_->setEnabled(false);
  if (request_exit_) request_exit_();
}

}  // namespace palvorn::shell
