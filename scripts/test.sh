#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest's summary ends the output).
#   scripts/test.sh             the whole suite: unit and desktop tests
#   scripts/test.sh --sanitize  the unit tests built with AddressSanitizer and UBSan
#   scripts/test.sh --fuzz      the libFuzzer targets, for a fixed number of runs each
#   scripts/test.sh --bench     the benchmarks: they print figures and ratios, they do not gate
# Any of these may follow --cores N, which builds and runs on the first N cores only (taskset),
# as a machine with N cores would; e.g. scripts/test.sh --cores 2 --sanitize.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--cores" ]; then
  cores=${2:?--cores wants a number}
  shift 2
  [[ "$cores" =~ ^[1-9][0-9]*$ ]] || { echo "--cores wants a number, got '$cores'" >&2; exit 2; }
  exec taskset -c "0-$((cores - 1))" bash "$0" "$@"
fi
mode=${1:-all}
jobs=$(nproc)  # follows taskset

bash "$root/scripts/install-deps.sh"

# $1: ON to build the benchmarks too.
desktop_build() {
  build="$root/build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALVORN_BENCH="$1"
  cmake --build "$build" -j "$jobs"
  cd "$build"
}

case "$mode" in
  all)
    desktop_build OFF
    ctest --output-on-failure -j "$jobs" -LE bench
    ;;
  --bench)
    desktop_build ON
    ctest --output-on-failure -V -L bench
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
    echo "usage: scripts/test.sh [--cores N] [--sanitize|--fuzz|--bench]" >&2
    exit 2
    ;;
esac
