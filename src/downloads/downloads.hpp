#pragma once
// The process-wide download state: the path of the last download that finished successfully
// (replaced by each later one, never cleared, not persisted), and the paths that running
// downloads will write, so two downloads at once never pick the same name. A download is
// forgotten once it ends.

#include <cstdint>
#include <filesystem>
#include <map>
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

  // The downloads that have not ended yet, by the web engine's id, with where each is saved:
  // the engine asks again with the same id when it resumes one.
  void start_running(std::uint32_t id, const std::filesystem::path& target) {
    std::lock_guard lock(mu_);
    running_[id] = target;
  }
  std::optional<std::filesystem::path> running_target(std::uint32_t id) const {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return std::nullopt;
    return it->second;
  }
  // The download ended: it is forgotten and its name is free again.
  void end_running(std::uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    reserved_.erase(it->second);
    running_.erase(it);
  }
  std::size_t running_count() const {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> last_;
  std::set<std::filesystem::path> reserved_;
  std::map<std::uint32_t, std::filesystem::path> running_;
};

}  // namespace palvorn
