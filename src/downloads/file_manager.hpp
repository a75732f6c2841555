#pragma once
// The port to the desktop's file manager: show files selected in their folder.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

class FileManager {
 public:
  using Done = std::function<void(Result<void>)>;
  virtual ~FileManager() = default;
  // Shows each file (a file:// URI) selected in its folder. `startup_id` lets the file manager
  // take the focus; may be empty. Never waits for the file manager: `done` runs once, on the
  // caller's (event-loop) thread, with the outcome or an error when no answer came before
  // `deadline`. The error text is the system's.
  virtual void show_items(const std::vector<std::string>& uris, const std::string& startup_id,
                          std::chrono::milliseconds deadline, Done done) = 0;
};

// For builds and sessions without a file manager service.
class UnavailableFileManager final : public FileManager {
 public:
  void show_items(const std::vector<std::string>&, const std::string&, std::chrono::milliseconds,
                  Done done) override {
    done(make_error("no file manager"));
  }
};

}  // namespace palvorn
