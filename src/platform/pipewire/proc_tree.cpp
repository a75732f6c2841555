#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/pipewire/pipewire_loopback.hpp"

namespace palvorn::pipewire {

std::optional<std::uint32_t> proc_parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the
  // fields after it are found from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long long ppid = 0;
  if (!(rest >> state >> ppid) || ppid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::optional<std::string> proc_exe_name(std::uint32_t pid) {
  char buf[4096];
  auto path = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

}  // namespace palvorn::pipewire
