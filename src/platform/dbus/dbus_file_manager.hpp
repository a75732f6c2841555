#pragma once
// The file manager through the freedesktop FileManager1 service on the session bus. Calls are
// asynchronous; answers come on the thread that made this object (which runs a Qt event loop).

#include <QObject>

#include "downloads/file_manager.hpp"

namespace palvorn::dbus {

class DbusFileManager final : public FileManager {
 public:
  // Error: the bus's own text (e.g. that no program provides the service), or "no answer from
  // org.freedesktop.FileManager1 in <n> s".
  void show_items(const std::vector<std::string>& uris, const std::string& startup_id,
                  std::chrono::milliseconds deadline, Done done) override;

 private:
  QObject context_;  // pending replies go with it
};

}  // namespace palvorn::dbus
