#!/usr/bin/env bash
# Runs a command inside a private desktop: its own Xvfb display (two 1280x800 monitors side
# by side, as RandR monitors), an openbox window manager, a private D-Bus session bus and
# private HOME / XDG folders. Everything started here is stopped when the command ends.
#   desktop-session.sh COMMAND [ARG...]
# PALVORN_SCREEN=WIDTHxHEIGHT makes it one monitor of that size instead.
# The session has a network of its own (private-net.sh): the suites' servers listen on fixed
# loopback ports, and two runs on one machine (two checkouts, or a run beside CI) must not meet.
set -euo pipefail

if [ "${PALVORN_IN_PRIVATE_NET:-}" != 1 ]; then
  exec "$(dirname "$0")/private-net.sh" "$0" "$@"
fi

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

# Let Xvfb pick the display number: it takes the first number whose sockets it can bind
# (the abstract one is unique per network namespace) and writes that number to -displayfd
# once it accepts connections. Choosing a number ourselves raced with other sessions
# starting at the same moment (two sessions on one number: the loser's Xvfb exits, yet a
# connection check still reached the winner's). Clients reach it through the abstract
# socket first, so sessions in private network namespaces may all be ":0".
# -noreset: a server reset when a short-lived client leaves could turn away the next one.
Xvfb -displayfd 3 -noreset -screen 0 "${PALVORN_SCREEN:-2560x800}x24" -nolisten tcp +extension RANDR \
  +extension Composite +extension DAMAGE +extension MIT-SHM \
  3>"$base/display" >"$base/xvfb.log" 2>&1 &
xpid=$!
pids+=("$xpid")
display=""
for _ in $(seq 1 400); do
  # The number is complete once its newline is written.
  if [ "$(tail -c1 "$base/display" 2>/dev/null | od -An -c | tr -d ' ')" = '\n' ]; then
    display=$(tr -d '\n' <"$base/display"); break
  fi
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.05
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
if [ -z "${PALVORN_SCREEN:-}" ]; then
  xrandr --setmonitor palvorn-left 1280/338x800/211+0+0 screen >/dev/null
  xrandr --setmonitor palvorn-right 1280/338x800/211+1280+0 none >/dev/null
fi

set +e
"$@"
rc=$?
exit $rc
