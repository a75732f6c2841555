#include "shell/key_repeat.hpp"

#include <QCoreApplication>
#include <QKeyEvent>

namespace palvorn::shell {

bool KeyRepeatFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  if (!event->spontaneous()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->nativeScanCode() == 0) return false;

  if (event->type() == QEvent::KeyRelease) {
    last_release_scan_code_ = key->nativeScanCode();
    last_release_time_ = key->timestamp();
    have_release_ = true;
    return false;
  }

  const bool follows_release = have_release_ && key->nativeScanCode() == last_release_scan_code_ &&
                               key->timestamp() == last_release_time_;
  have_release_ = false;
  if (!follows_release || key->isAutoRepeat()) return false;

  // Deliver the same press again, marked as a repeat, in place of this one.
  QKeyEvent repeat(QEvent::KeyPress, key->key(), key->modifiers(), key->nativeScanCode(),
                   key->nativeVirtualKey(), key->nativeModifiers(), key->text(), true, key->count(),
                   key->device());
  repeat.setTimestamp(key->timestamp());
  QCoreApplication::sendEvent(watched, &repeat);
  return true;
}

}  // namespace palvorn::shell
