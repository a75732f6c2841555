#!/usr/bin/env bash
# Runs a command beside a private sound server: its own D-Bus session bus, XDG_RUNTIME_DIR and
# HOME, a PipeWire daemon with the WirePlumber session manager, and a null sink named
# "palvorn-test-sink" as the default output (there is no sound hardware). Everything started
# here is stopped when the command ends.
#   pipewire-session.sh COMMAND [ARG...]
set -euo pipefail

# A bus of our own: WirePlumber and the daemon talk over it, and nothing leaks to a real desktop.
if [ -z "${PALVORN_PW_SESSION_BUS:-}" ]; then
  export PALVORN_PW_SESSION_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

base=$(mktemp -d /tmp/palvorn-pw.XXXXXX)
export XDG_RUNTIME_DIR="$base/run" HOME="$base/home" XDG_CONFIG_HOME="$base/home/.config" \
  XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$base"
}
trap cleanup EXIT

pipewire >"$base/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.05
done
[ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || { echo "pipewire-session: no daemon" >&2; cat "$base/pipewire.log" >&2; exit 1; }

wireplumber >"$base/wireplumber.log" 2>&1 &
pids+=($!)

pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=palvorn-test-sink
  node.description=palvorn-test-sink media.class=Audio/Sink object.linger=true
  audio.position=[FL FR] }' >/dev/null

# Ready once the session manager has chosen the sink as the default output: from then on a new
# player is linked to it.
ready=""
for _ in $(seq 1 200); do
  if pw-metadata 0 default.audio.sink 2>/dev/null | grep -q palvorn-test-sink; then ready=1; break; fi
  sleep 0.05
done
[ -n "$ready" ] || { echo "pipewire-session: no session manager" >&2; cat "$base/wireplumber.log" >&2; exit 1; }

set +e
"$@"
rc=$?
exit $rc
