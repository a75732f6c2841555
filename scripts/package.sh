#!/usr/bin/env bash
# Installs what is missing, builds the client and its Debian package:
# build/package/palvorn_<version>_amd64.deb (or <build folder>/package/...).
#   scripts/package.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target palvorn palvorn_napi_shim palvorn_room_library
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
deb=$(ls -t "$build"/package/palvorn_*_amd64.deb | head -n 1)
echo "$deb"
sudo_cmd=sudo
[ "$(id -u)" -ne 0 ] || sudo_cmd=
echo "install it with: ${sudo_cmd:+$sudo_cmd }apt install $deb"
