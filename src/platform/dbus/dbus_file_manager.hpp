#pragma once
// The file manager through the freedesktop FileManager1 service on the session bus.

#include "downloads/file_manager.hpp"

namespace palvorn::dbus {

class DbusFileManager final : public FileManager {
 public:
  // Error: the bus's own text, e.g. that no program provides the service.
  Result<void> show_items(const std::vector<std::string>& uris, const std::string& startup_id) override;
};

}  // namespace palvorn::dbus
