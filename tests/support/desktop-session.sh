#!/usr/bin/env bash
# Runs a command inside a private desktop: its own Xvfb display (two 1280x800 monitors side
# by side, as RandR monitors), an openbox window manager, a private D-Bus session bus and
# private HOME / XDG folders. Everything started here is stopped when the command ends.
#   desktop-session.sh COMMAND [ARG...]
set -euo pipefail

base=$(mktemp -d /tmp/palvorn-desktop.XXXXXX)
export HOME="$base/home" XDG_RUNTIME_DIR="$base/run" XDG_CONFIG_HOME="$base/home/.config" \
  XDG_DATA_HOME="$base/home/.local/share" XDG_CACHE_HOME="$base/home/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --disable-background-networking --disable-component-update}"
export LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=1

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$base"
}
trap cleanup EXIT

# Start Xvfb on a display number nobody holds. Several sessions may start at once, so a
# number can be taken between our check and Xvfb's own lock: then try another.
display=""
for attempt in $(seq 1 20); do
  n=$(( (RANDOM % 800) + 100 ))
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 2560x800x24 -nolisten tcp +extension RANDR +extension Composite \
    +extension DAMAGE +extension MIT-SHM >"$base/xvfb.log" 2>&1 &
  xpid=$!
  for _ in $(seq 1 100); do
    if ! kill -0 "$xpid" 2>/dev/null; then break; fi
    if xdpyinfo -display ":$n" >/dev/null 2>&1; then display=$n; break; fi
    sleep 0.05
  done
  if [ -n "$display" ]; then pids+=("$xpid"); break; fi
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
done
[ -n "$display" ] || { echo "desktop-session: Xvfb did not start" >&2; cat "$base/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

openbox --sm-disable >"$base/openbox.log" 2>&1 &
pids+=($!)

eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

# Wait until the window manager manages windows before the command maps its own: it announces
# itself before its start-up is over, and a window mapped in between is never managed (seen
# every time here). First its announcement, then a probe window, started again until one is
# managed; the bounds only catch a window manager that never comes.
for _ in $(seq 1 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
wm_ready=""
for attempt in $(seq 1 40); do
  xmessage -name palvorn-wm-probe -geometry 40x20+0+0 probe >/dev/null 2>&1 &
  probe=$!
  for _ in $(seq 1 10); do
    # The window manager lists the windows it manages; nothing else is mapped yet.
    if xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q 'window id # 0x'; then wm_ready=1; break; fi
    sleep 0.05
  done
  kill "$probe" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
  [ -n "$wm_ready" ] && break
done
if [ -z "$wm_ready" ]; then
  echo "desktop-session: the window manager does not manage windows on :$display" >&2
  cat "$base/openbox.log" >&2
  exit 1
fi

# Two monitors on the one screen, as a dual-head desktop shows them.
xrandr --setmonitor palvorn-left 1280/338x800/211+0+0 screen >/dev/null
xrandr --setmonitor palvorn-right 1280/338x800/211+1280+0 none >/dev/null

set +e
"$@"
rc=$?
exit $rc
