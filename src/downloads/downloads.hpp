#pragma once
// The process-wide download state: the path of the last download that finished successfully
// (replaced by each later one, never cleared, not persisted), and the paths that running
// downloads will write, so two downloads at once never pick the same name.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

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

  // A running download's destination, taken until it finishes.
  void reserve(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    reserved_.insert(path);
  }
  void release(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    reserved_.erase(path);
  }
  bool is_reserved(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    return reserved_.count(path) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> last_;
  std::set<std::filesystem::path> reserved_;
};

}  // namespace palvorn
