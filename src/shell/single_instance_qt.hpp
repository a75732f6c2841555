#pragma once
// One running process per user: a lock file held for the life of the process stands for the
// guard, and a local socket beside it receives the hand-over of later starts.

#include <QLocalServer>
#include <QObject>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn::shell {

class SingleInstanceGuard final : public QObject {
  Q_OBJECT
 public:
  using SecondInstance = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Outcome {
    first,        // this process runs; later starts hand over to it
    handed_over,  // another process runs and has been told: run the exit clean-up, exit 0
    unguarded,    // another process holds the guard but does not listen: run as a full instance
    failed,       // the guard is ours but cannot take hand-overs (error()): later starts would
                  // become full instances on the same profile, so this one does not run
  };

  ~SingleInstanceGuard() override;

  // Decides this process's role. `on_second_instance` runs on the main thread for each
  // hand-over received. `args` and `cwd` are what a later start sends.
  Outcome acquire(std::string_view identifier, const std::vector<std::string>& args, const std::string& cwd,
                  SecondInstance on_second_instance);

  // At the exit event: a start from now on becomes the running process.
  void release();

  // Why the guard failed, after Outcome::failed.
  const std::string& error() const { return error_; }

  // Where the guard lives: $XDG_RUNTIME_DIR, else the private folder below.
  static std::optional<std::filesystem::path> runtime_folder();
  // A folder of this user's alone under the temp folder (made when missing).
  static std::optional<std::filesystem::path> private_temp_folder();

 private:
  void on_connection();

  int lock_fd_ = -1;
  std::filesystem::path lock_path_;
  QLocalServer* server_ = nullptr;
  SecondInstance on_second_instance_;
  std::string error_;
};

// The launch's arguments and working directory as a later start hands them over.
std::vector<std::string> launch_arguments(int argc, char** argv);
std::string current_directory();

}  // namespace palvorn::shell
