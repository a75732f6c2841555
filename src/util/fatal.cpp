#include "util/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace palvorn {
namespace {
std::mutex g_duty_mu;
std::function<void()> g_duty;
}  // namespace

void set_fatal_duty(std::function<void()> duty) {
  std::lock_guard lock(g_duty_mu);
  g_duty = std::move(duty);
}

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, unbuffered: nothing after this point runs but the duty.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::function<void()> duty;
  {
    // Taken out first: a fatal error inside the duty, or on another thread meanwhile, does not
    // run it again.
    std::lock_guard lock(g_duty_mu);
    duty = std::exchange(g_duty, nullptr);
  }
  if (duty) duty();
  std::_Exit(EXIT_FAILURE);
}

}  // namespace palvorn
