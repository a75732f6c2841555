// A small program that takes the single-instance guard like the client does and reports its role
// on stdout: "first" (then each hand-over it receives), "handed_over", "unguarded" or "failed: <why>".
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <string>

#include "shell/single_instance_qt.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  palvorn::shell::SingleInstanceGuard guard;
  const auto outcome = guard.acquire("com.velmora.desktop.test", palvorn::shell::launch_arguments(argc, argv),
                                     palvorn::shell::current_directory(),
                                     [](const std::vector<std::string>& args, const std::string& cwd) {
                                       std::string line = "handover cwd=" + cwd;
                                       for (const auto& a : args) line += " [" + a + "]";
                                       std::printf("%s\n", line.c_str());
                                       std::fflush(stdout);
                                     });
  using O = palvorn::shell::SingleInstanceGuard::Outcome;
  if (outcome == O::handed_over) {
    std::printf("handed_over\n");
    return 0;
  }
  if (outcome == O::failed) {
    std::printf("failed: %s\n", guard.error().c_str());
    return 1;
  }
  std::printf(outcome == O::first ? "first\n" : "unguarded\n");
  std::fflush(stdout);
  // The running process stays until the file named by PROBE_RELEASE_FILE appears, or it is killed.
  const char* release_file = std::getenv("PROBE_RELEASE_FILE");
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (release_file && QFile::exists(QString::fromLocal8Bit(release_file))) {
      guard.release();
      std::printf("released\n");
      std::fflush(stdout);
      app.quit();
    }
  });
  poll.start(50);
  return app.exec();
}
