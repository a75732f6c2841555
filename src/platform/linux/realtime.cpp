#include "platform/linux/realtime.hpp"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace palvorn {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<void> forgo_realtime_scheduling() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return Error{errno_text("real-time limit")};

  // The limit does not bind a process that holds CAP_SYS_NICE (root does): drop it from this
  // thread's sets, which every thread started later inherits.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return Error{errno_text("capabilities")};
  const unsigned index = CAP_TO_INDEX(CAP_SYS_NICE);
  const __u32 mask = CAP_TO_MASK(CAP_SYS_NICE);
  if (((data[index].effective | data[index].permitted | data[index].inheritable) & mask) == 0) return {};
  data[index].effective &= ~mask;
  data[index].permitted &= ~mask;
  data[index].inheritable &= ~mask;
  if (syscall(SYS_capset, &header, data) != 0) return Error{errno_text("capabilities")};
  return {};
}

}  // namespace palvorn
