#!/usr/bin/env bash
# Runs a command in a network namespace of its own: loopback plus one private veth pair with a
# documentation-range address. The suites' servers listen on fixed loopback ports, and in a
# namespace of its own each run has those ports to itself, whatever else runs on the machine.
# WebRTC never sends media over loopback, so the room tests need a non-loopback interface; this
# one exists only inside the namespace, so nothing the tests send can reach any other host.
# The command runs without the right to real-time scheduling, as the client does (it gives it up
# at start): the room library's media threads would otherwise take it when run as root, and its
# encoder's real-time threads then starve a two-core machine.
#   private-net.sh COMMAND [ARG...]
set -euo pipefail
if [ "${PALVORN_IN_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"
fi
export PALVORN_IN_PRIVATE_NET=1
# Root makes the namespace directly; another user makes it inside a user namespace of its own,
# where it is root over nothing but that namespace.
as_user=()
[ "$(id -u)" -eq 0 ] || as_user=(--user --map-root-user)
exec unshare "${as_user[@]}" --net -- bash -c '
  set -e
  ip link set lo up
  ip link add pv-a type veth peer name pv-b
  ip link set pv-a up
  ip link set pv-b up
  ip addr add 192.0.2.10/24 dev pv-a
  exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice -- "$@"
' private-net "$@"
