#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest's summary ends the output).
#   scripts/test.sh             the whole suite: unit and desktop tests
#   scripts/test.sh --sanitize  the unit tests built with AddressSanitizer and UBSan
#   scripts/test.sh --fuzz      the libFuzzer targets, for a fixed number of runs each
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"

case "$mode" in
  all)
    build="$root/build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" -j "$jobs"
    cd "$build"
    ctest --output-on-failure -j "$jobs"
    ;;
  --sanitize)
    build="$root/build-asan"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALVORN_SANITIZE=ON -DPALVORN_DESKTOP=OFF
    cmake --build "$build" -j "$jobs"
    cd "$build"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs" -L unit
    ;;
  --fuzz)
    build="$root/build-fuzz"
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPALVORN_FUZZ=ON -DPALVORN_DESKTOP=OFF
    cmake --build "$build" -j "$jobs"
    cd "$build"
    ctest --output-on-failure -j "$jobs" -L fuzz
    ;;
  *)
    echo "usage: scripts/test.sh [--sanitize|--fuzz]" >&2
    exit 2
    ;;
esac
