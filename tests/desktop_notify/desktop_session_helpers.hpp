#pragma once
// Helpers for tests on the private desktop session: waiting on the Qt event loop, running
// command-line tools, and owning the processes a test starts.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <functional>
#include <string>

namespace palvorn::testing {

// Runs the event loop until `done` holds; false after `timeout_ms`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

inline bool name_has_owner(const QString& name) {
  auto* iface = QDBusConnection::sessionBus().interface();
  return iface && iface->isServiceRegistered(name).value();
}

// A program started for a test; stopped (by its own pid) when the object goes.
class Child {
 public:
  Child(const QString& program, const QStringList& args) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, args);
    process_.waitForStarted(10000);
  }
  ~Child() { stop(); }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(10000);
  }
  bool running() const { return process_.state() != QProcess::NotRunning; }

 private:
  QProcess process_;
};

// Runs a tool to its end and answers what it printed; empty when it failed.
inline std::string run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // Command-line clients of the bus answer at once; the wait only bounds a broken tool.
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
  return p.readAllStandardOutput().toStdString();
}

}  // namespace palvorn::testing
