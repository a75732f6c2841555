#pragma once
// The path of the last download that finished successfully; replaced by each later one,
// never cleared, not persisted.

#include <filesystem>
#include <mutex>
#include <optional>

namespace palvorn {

class Downloads {
 public:
  std::optional<std::filesystem::path> last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  void set_last(std::filesystem::path path) {
    std::lock_guard lock(mu_);
    last_ = std::move(path);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> last_;
};

}  // namespace palvorn
