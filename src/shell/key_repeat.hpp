#pragma once
// X11 sends a held key as release/press pairs with one timestamp. Qt spots the pair only when
// the press is already queued as the release is handled, so some repeats reach the page as
// fresh presses (a held Ctrl+R would reload again and again). This filter marks a press that
// follows a release of the same key at the same instant as the repeat it is.

#include <QObject>

namespace palvorn::shell {

class KeyRepeatFilter final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  quint32 last_release_scan_code_ = 0;
  quint64 last_release_time_ = 0;
  bool have_release_ = false;
};

}  // namespace palvorn::shell
