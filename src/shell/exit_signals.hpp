#pragma once
// The signals a Linux session ends programs with (SIGTERM at logout or from a service manager,
// SIGINT from a terminal, SIGHUP when the terminal goes) turned into the normal exit request, so
// the exit event runs: guard released, placement written, share stopped. A second signal while
// the first is being handled ends the process at once, as the signal would by default.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace palvorn::shell {

class ExitSignals final : public QObject {
  Q_OBJECT
 public:
  // `request_exit` runs on the event-loop thread (the thread that builds this) once per run.
  explicit ExitSignals(std::function<void()> request_exit);
  // Gives the three signals back their default action.
  ~ExitSignals() override;

  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // Whether the handlers are in place (a pipe could be made).
  bool active() const { return notifier_ != nullptr; }

 private:
  void on_readable();

  std::function<void()> request_exit_;
  int read_fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace palvorn::shell
