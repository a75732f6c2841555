#pragma once
// The port to the desktop's file manager: show files selected in their folder.

#include <string>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Shows each file (a file:// URI) selected in its folder. `startup_id` lets the file manager
  // take the focus; may be empty. The error text is the system's.
  virtual Result<void> show_items(const std::vector<std::string>& uris, const std::string& startup_id) = 0;
};

// For builds and sessions without a file manager service.
class UnavailableFileManager final : public FileManager {
 public:
  Result<void> show_items(const std::vector<std::string>&, const std::string&) override {
    return make_error("no file manager");
  }
};

}  // namespace palvorn
