#pragma once
// The desktop's default handler for a link the client does not show itself (browser, mail
// program). Start-up registers the implementation in the state registry.

#include <string>

namespace palvorn {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Failures are the desktop's business: nothing is reported back.
  virtual void open(const std::string& url) = 0;
};

}  // namespace palvorn
