#pragma once
// A window move handed to an X window manager through _NET_WM_MOVERESIZE, on the toolkit's own
// X connection (its pointer grab is the one to give up).
//
// The toolkit's own system move starts from the last pointer position it saw and never learns
// that the button went up before the window manager took the pointer; openbox then keeps moving
// the window with a released button until the next click. Here the move starts from the press
// position (so the window travels exactly as far as the pointer), and the button is watched
// until it is up: a release that reached the server before the window manager's grab is
// answered with _NET_WM_MOVERESIZE_CANCEL, which the protocol provides for that case.

#include <QObject>
#include <QPoint>
#include <QTimer>
#include <cstdint>

namespace palvorn::shell {

class X11SystemMove final : public QObject {
 public:
  explicit X11SystemMove(QObject* parent);

  // Whether the toolkit runs on X11 and the window manager announces _NET_WM_MOVERESIZE.
  static bool available();

  // Asks the window manager to move the top-level `window` with the pointer, as if the drag had
  // begun at `press` (root coordinates, physical pixels) with the left button.
  bool start(std::uint32_t window, QPoint press);

 private:
  void check_button();
  QTimer watch_;
  std::uint32_t window_ = 0;
};

}  // namespace palvorn::shell
