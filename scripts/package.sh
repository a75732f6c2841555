#!/usr/bin/env bash
# Builds the client and its Debian package: build/package/palvorn_<version>_amd64.deb.
#   scripts/package.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target palvorn palvorn_napi_shim palvorn_room_library
(cd "$build" && cpack --config CPackConfig.cmake)
ls "$build"/package/palvorn_*_amd64.deb
