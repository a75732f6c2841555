#pragma once
// The desktop's default handler for links the client does not show: xdg-open, through Qt.

#include <QDesktopServices>
#include <QUrl>

#include "core/link_opener.hpp"

namespace palvorn::shell {

class QtLinkOpener final : public LinkOpener {
 public:
  void open(const std::string& url) override {
    (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  }
};

}  // namespace palvorn::shell
