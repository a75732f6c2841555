#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
#   scripts/run.sh [ARG...]        arguments go to the client (e.g. --autostart)
#   VELMORA_URL=http://127.0.0.1:3000 scripts/run.sh    builds it for another site
# Without a display ($DISPLAY / $WAYLAND_DISPLAY unset) the client runs in a private Xvfb
# display, and a screenshot of that display is saved every few seconds to the file it names
# ($PALVORN_SCREENSHOT, default build/palvorn-screen.png). Stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/scripts/install-deps.sh"

# A client for another site gets a build folder of its own, so the test build keeps the default.
site=$(sed -n 's/^set(VELMORA_URL "\([^"]*\)" CACHE.*/\1/p' "$root/CMakeLists.txt")
[ -n "$site" ] || { echo "run.sh: CMakeLists.txt names no default VELMORA_URL" >&2; exit 1; }
if [ -n "${VELMORA_URL:-}" ]; then
  site=$VELMORA_URL
  build="$root/build-site"
fi
# Configure only a new build folder or one set up for another site or build type; otherwise the
# build below re-runs CMake by itself when a CMake file changed.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null; }
if [ ! -f "$build/build.ninja" ] || [ "$(cached VELMORA_URL)" != "$site" ] ||
  [ "$(cached CMAKE_BUILD_TYPE)" != RelWithDebInfo ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_URL="$site" >/dev/null
fi
cmake --build "$build" --target palvorn -j "$(nproc)"
client="$build/src/app/palvorn"

# The web engine's sandbox cannot run as root.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$client" "$@"
fi

shot="${PALVORN_SCREENSHOT:-$build/palvorn-screen.png}"
interval="${PALVORN_SCREENSHOT_INTERVAL:-3}"
echo "No display: running Palvorn in a private X display; a screenshot is saved to $shot every ${interval}s."
export PALVORN_CLIENT="$client" PALVORN_SHOT="$shot" PALVORN_INTERVAL="$interval"
exec "$root/tests/support/desktop-session.sh" bash -c '
  "$PALVORN_CLIENT" "$@" &
  client=$!
  trap "kill $client 2>/dev/null; wait $client" INT TERM
  while kill -0 "$client" 2>/dev/null; do
    sleep "$PALVORN_INTERVAL"
    import -window root "$PALVORN_SHOT.tmp.png" 2>/dev/null && mv -f "$PALVORN_SHOT.tmp.png" "$PALVORN_SHOT"
  done
  wait "$client"
' palvorn-run "$@"
