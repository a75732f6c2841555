#include "platform/linux/deb_launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace palvorn {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Installs, removes the private copy and, when asked, starts the program again as this user.
// Every value is a positional parameter, never part of the script text.
constexpr const char* kScript =
    "installer=$1; folder=$2; relaunch=$3; tool=$4; shift 4\n"
    "if [ \"$tool\" = apt ]; then\n"
    "  pkexec /usr/bin/apt-get install -y --allow-downgrades \"$installer\"\n"
    "else\n"
    "  pkexec /usr/bin/dpkg -i \"$installer\"\n"
    "fi\n"
    "rm -rf -- \"$folder\"\n"
    "if [ \"$relaunch\" = 1 ]; then exec \"$@\"; fi\n";

}  // namespace

std::vector<std::string> deb_install_command(const InstallerStart& start,
                                             const std::filesystem::path& program, bool have_apt) {
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   kScript,
                                   "palvorn-update",
                                   start.file.string(),
                                   start.folder.string(),
                                   start.relaunch ? "1" : "0",
                                   have_apt ? "apt" : "dpkg",
                                   program.string()};
  argv.insert(argv.end(), start.app_args.begin(), start.app_args.end());
  return argv;
}

Result<void> DebInstallerLauncher::start(const InstallerStart& start) {
  if (start.kind != InstallerKind::deb) return make_error("this installer cannot be started on Linux");
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  const auto argv_text = deb_install_command(start, program, access("/usr/bin/apt-get", X_OK) == 0);
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through a close-on-exec pipe; end of file means it runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return make_error(errno_text(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return make_error(errno_text(err));
  }
  if (child == 0) {
    // Its own session, so the helper outlives the client that is about to exit.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    close(report[0]);
    execv(argv[0], argv.data());
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n;
  while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return make_error("could not start the package installer");
  if (n == sizeof exec_error) return make_error(errno_text(exec_error));
  return {};
}

}  // namespace palvorn
