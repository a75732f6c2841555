#!/usr/bin/env bash
# Checks that the source tree keeps the shape the README gives it:
#  - no CTest run output (Testing/) is committed, and the folder is ignored;
#  - every tests/<folder> is the tests of src/<folder> (tests/platform/<layer>: src/platform/<layer>),
#    besides the desktop suites, tests/support and tests/fixtures;
#  - the README's Layout section names every source folder, platform layer and top-level folder.
#   scripts/check-tree.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
shopt -s nullglob
failures=0
fail() { echo "not ok - $*"; failures=$((failures + 1)); }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  committed=$(git ls-files -- 'Testing' ':(glob)**/Testing/**')
  [ -z "$committed" ] || fail "CTest output is committed: $committed"
  git check-ignore -q Testing/Temporary/LastTest.log || fail "Testing/ is not ignored"
  top=$(git ls-files | sed -n 's|^\([^/]*\)/.*|\1|p' | sort -u)
else
  top=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.git' ! -name 'build*' ! -name node_modules \
    ! -name Testing -printf '%f\n' | sort)
fi

for dir in tests/*/ tests/platform/*/; do
  dir=${dir%/}
  name=${dir#tests/}
  case "$name" in
    support | fixtures)
      grep -q "\`tests/$name\`" README.md || fail "README does not name tests/$name"
      continue
      ;;
    desktop_* | platform) continue ;;
  esac
  [ -d "src/$name" ] || fail "$dir mirrors no source folder (no src/$name)"
done

layout=$(sed -n '/^## Layout/,/^## /p' README.md)
[ -n "$layout" ] || fail "README.md has no Layout section"
for dir in src/*/; do
  name=$(basename "$dir")
  grep -q "\`$name\`\|\`$name/" <<<"$layout" || fail "README's Layout does not name src/$name"
done
for dir in src/platform/*/; do
  name=$(basename "$dir")
  grep -Eq "platform/\{([a-z0-9_]+,)*$name(,[a-z0-9_]+)*\}" <<<"$layout" ||
    fail "README's Layout does not name platform/$name"
done
for name in $top; do
  case "$name" in src) continue ;; esac
  grep -q "\`$name/" <<<"$layout" || fail "README's Layout does not name $name/"
done

[ "$failures" -eq 0 ] && echo "ok - the tree and the README agree"
exit $((failures > 0))
