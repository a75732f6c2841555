#include "platform/linux/deb_launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace palvorn {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Runs as this user: hands the package (descriptor 3) to the privileged side as its standard
// input and, when asked, starts the program again. Every value is a positional parameter, never
// part of the script text.
constexpr const char* kScript =
    "root_script=$1; relaunch=$2; tool=$3; kind=$4; shift 4\n"
    "pkexec /bin/sh -c \"$root_script\" palvorn-update \"$tool\" \"$kind\" <&3 3<&-\n"
    "exec 3<&-\n"
    "if [ \"$relaunch\" = 1 ]; then exec \"$@\"; fi\n";

// Runs as root: copies the package from standard input into a fresh folder only root can enter,
// installs that copy, and removes it.
constexpr const char* kRootScript =
    "tool=$1; kind=$2\n"
    "folder=$(/bin/mktemp -d /var/tmp/palvorn-update.XXXXXX) || exit 1\n"
    "trap '/bin/rm -rf -- \"$folder\"' EXIT\n"
    "/bin/cat > \"$folder/palvorn-update.deb\" || exit 1\n"
    "if [ \"$kind\" = apt ]; then\n"
    "  \"$tool\" install -y --allow-downgrades \"$folder/palvorn-update.deb\"\n"
    "else\n"
    "  \"$tool\" -i \"$folder/palvorn-update.deb\"\n"
    "fi\n";

}  // namespace

std::vector<std::string> deb_install_command(const InstallerStart& start,
                                             const std::filesystem::path& program,
                                             const std::filesystem::path& tool, bool apt) {
  std::vector<std::string> argv = {"/bin/sh",       "-c",
                                   kScript,         "palvorn-update",
                                   kRootScript,     start.relaunch ? "1" : "0",
                                   tool.string(),   apt ? "apt" : "dpkg",
                                   program.string()};
  argv.insert(argv.end(), start.app_args.begin(), start.app_args.end());
  return argv;
}

Result<void> DebInstallerLauncher::start(const InstallerStart& start) {
  if (start.kind != InstallerKind::deb) return make_error("this installer cannot be started on Linux");
  if (start.fd < 0) return make_error(errno_text(EBADF));
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  const bool apt = access(apt_get_.c_str(), X_OK) == 0;
  const auto argv_text = deb_install_command(start, program, apt ? apt_get_ : dpkg_, apt);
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
    // The package becomes descriptor 3 (open across the exec), read from its start; the report
    // pipe moves out of its way first.
    int report_fd = report[1];
    if (report_fd == 3) report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, 4);
    if (start.fd == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(start.fd, 3);
    }
    lseek(3, 0, SEEK_SET);
    execv(argv[0], argv.data());
    const int err = errno;
    (void)!write(report_fd, &err, sizeof err);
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
