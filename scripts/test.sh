#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest's summary ends the output).
# scripts/test.sh --help lists the options. Its builds treat compiler warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
usage: scripts/test.sh [--cores N] [--sanitize | --fuzz | --bench | --help]

Installs every missing Debian and npm package, builds, and runs the tests; CTest's summary ends
the output. Compiler warnings fail the build (-DPALVORN_WERROR=ON).

  (no option)   the whole suite, unit and desktop tests, built in build/
  --sanitize    the unit tests built with AddressSanitizer and UBSan, in build-asan/
  --fuzz        the libFuzzer targets for a fixed number of runs each (clang), in build-fuzz/
  --bench       the benchmarks, in build/: they print figures and ratios and never fail on speed
  --cores N     first of all: build and test on the first N cores only (taskset), as a machine
                with N cores would; e.g. scripts/test.sh --cores 2 --sanitize
  --help        this text; installs and builds nothing
USAGE
}

if [ "${1:-}" = "--cores" ]; then
  cores=${2:-}
  [[ "$cores" =~ ^[1-9][0-9]*$ ]] || { echo "--cores wants a number, got '$cores'" >&2; usage >&2; exit 2; }
  shift 2
  exec taskset -c "0-$((cores - 1))" bash "$0" "$@"
fi
mode=${1:-all}
case "$mode" in
  all | --sanitize | --fuzz | --bench) ;;
  --help | -h)
    usage
    exit 0
    ;;
  *)
    echo "scripts/test.sh: unknown option '$mode'" >&2
    usage >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || { echo "scripts/test.sh: one option at most after --cores N" >&2; usage >&2; exit 2; }
jobs=$(nproc)  # follows taskset

bash "$root/scripts/install-deps.sh"

# $1: ON to build the benchmarks too.
desktop_build() {
  build="$root/build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALVORN_BENCH="$1" -DPALVORN_WERROR=ON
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
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALVORN_SANITIZE=ON -DPALVORN_DESKTOP=OFF \
      -DPALVORN_WERROR=ON
    cmake --build "$build" -j "$jobs"
    cd "$build"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs" -L unit
    ;;
  --fuzz)
    build="$root/build-fuzz"
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPALVORN_FUZZ=ON -DPALVORN_DESKTOP=OFF -DPALVORN_WERROR=ON
    cmake --build "$build" -j "$jobs"
    cd "$build"
    ctest --output-on-failure -j "$jobs" -L fuzz
    ;;
esac
