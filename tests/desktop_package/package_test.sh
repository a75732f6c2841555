#!/usr/bin/env bash
# Builds the Debian package with CPack into a fresh folder and checks what it holds, what lintian
# says of it, and, run as root where the package is not installed yet, that apt installs and
# removes it cleanly.
#   package_test.sh <build folder> <cpack> <installer_kind_probe> <version> <overrides file>
set -euo pipefail
build=$1 cpack=$2 probe=$3 version=$4 overrides=$5
work=$(mktemp -d /tmp/palvorn-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "not ok - $*"; failures=$((failures + 1)); }
ok() { echo "ok - $*"; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "not ok - cpack failed"
  exit 1
}
deb="$work/out/palvorn_${version}_amd64.deb"
[ -f "$deb" ] || { ls -R "$work/out"; echo "not ok - no $deb"; exit 1; }

# Under pipefail a reader that stops early (head, grep -q) can fail the writer with SIGPIPE when
# the writer is slow: every check reads a whole captured output instead.
info=$(dpkg-deb --info "$deb")
for want in "Package: palvorn" "Version: $version" "Architecture: amd64"; do
  grep -qx " $want" <<<"$info" && ok "control: $want" || fail "control lacks '$want'"$'\n'"$info"
done
# The system libraries come as dependencies, found from the program's own links.
grep -q "^ Depends:.*libqt6webenginecore6" <<<"$info" && ok "depends on Qt WebEngine" ||
  fail "no Qt WebEngine dependency"$'\n'"$info"
# libcurl is loaded when the update check runs, not linked: named by hand.
grep -q "^ Depends:.*libcurl4 (>= 7.85.0)" <<<"$info" && ok "depends on libcurl" ||
  fail "no libcurl dependency"$'\n'"$info"

# A synopsis that does not repeat the package's name, and a description under it.
description=$(dpkg-deb --field "$deb" Description)
synopsis=$(head -n 1 <<<"$description")
long=$(tail -n +2 <<<"$description")
[[ "$synopsis" != [Pp]alvorn* ]] && ok "synopsis: $synopsis" || fail "synopsis starts with the name: $synopsis"
[ "$(wc -w <<<"$long")" -ge 20 ] && ok "extended description" || fail "no extended description: '$long'"

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
for entry in "-rwxr-xr-x ./opt/palvorn/bin/palvorn" "-rw-r--r-- ./opt/palvorn/bin/installer-kind" \
  "-rw-r--r-- ./opt/palvorn/lib/palvorn/rtc-node.linux-x64-gnu.node" \
  "./opt/palvorn/lib/palvorn/libpalvorn_napi_shim.so" "-rwxr-xr-x ./usr/bin/palvorn" \
  "-rw-r--r-- ./usr/share/applications/com.velmora.desktop.desktop" \
  "./usr/share/icons/hicolor/32x32/apps/com.velmora.desktop.png" \
  "./usr/share/icons/hicolor/128x128/apps/com.velmora.desktop.png" \
  "./usr/share/icons/hicolor/256x256/apps/com.velmora.desktop.png" \
  "-rw-r--r-- ./usr/share/doc/palvorn/copyright" "-rw-r--r-- ./usr/share/doc/palvorn/changelog.gz" \
  "-rw-r--r-- ./usr/share/man/man1/palvorn.1.gz" "-rw-r--r-- ./usr/share/lintian/overrides/palvorn"; do
  if [[ "$entry" == ./* ]]; then match=$(awk -v p="$entry" '$2 == p' <<<"$contents"); else
    match=$(grep -Fx -- "$entry" <<<"$contents" || true); fi
  [ -n "$match" ] && ok "contains $entry" || fail "lacks $entry"$'\n'"$contents"
done

# /opt is the system's: the package must not own it, or dpkg tries to remove it with the package.
if [ -n "$(awk '$2 == "./opt/"' <<<"$contents")" ]; then fail "the package owns /opt"; else
  ok "the package does not own /opt"; fi

dpkg-deb -x "$deb" "$work/root"
root="$work/root"
changelog=$(zcat "$root/usr/share/doc/palvorn/changelog.gz" 2>&1 || true)
top=$(head -n 1 <<<"$changelog")
[[ "$top" == "palvorn ($version) "* ]] && ok "changelog's latest entry is $version" || fail "changelog starts: $top"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/palvorn.1.gz" 2>&1 >/dev/null || true)
[ -z "$man_warnings" ] && ok "manual page formats cleanly" || fail "manual page: $man_warnings"
grep -q '^Keywords=.\+' "$root/usr/share/applications/com.velmora.desktop.desktop" && ok "desktop entry has Keywords" ||
  fail "desktop entry has no Keywords"

# Hardened client: position-independent, full RELRO with bind-now, stack protector, fortified calls.
client="$root/opt/palvorn/bin/palvorn"
grep -q 'Type: *DYN' <<<"$(readelf -h "$client")" && ok "client is position-independent" || fail "client is not PIE"
grep -q GNU_RELRO <<<"$(readelf -lW "$client")" && ok "client has RELRO" || fail "client has no RELRO"
grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$(readelf -dW "$client")" && ok "client binds now" || fail "client is not bound now"
symbols=$(readelf --dyn-syms -W "$client")
grep -q '__stack_chk_fail' <<<"$symbols" && ok "client has the stack protector" || fail "no stack protector"
grep -Eq '__[a-z_]+_chk(@| )' <<<"$symbols" && ok "client calls fortified functions" || fail "no fortified functions"
# The shim names the libraries it needs.
needed=$(readelf -dW "$root/opt/palvorn/lib/palvorn/libpalvorn_napi_shim.so" | grep NEEDED || true)
[ -n "$needed" ] && ok "shim has NEEDED entries" || fail "the shim names no library it needs"

# lintian: any error or warning without an override fails; each override says why above it.
if lint=$(lintian --fail-on error,warning --display-info --no-tag-display-limit "$deb" 2>&1); then
  ok "lintian: no errors or warnings"
else
  fail "lintian:"$'\n'"$lint"
fi
unused=$(grep -E '^[A-Z]: palvorn.*: (unused-override|mismatched-override)' <<<"$lint" || true)
[ -z "$unused" ] && ok "every lintian override is used" || fail "overrides that match nothing:"$'\n'"$unused"
# An override's reason is the comment that heads its block (no blank line between them).
unreasoned=$(awk '/^[[:space:]]*$/ { reason = 0; next } /^#/ { reason = 1; next } !reason' "$overrides")
[ -z "$unreasoned" ] && ok "every lintian override has its reason" || fail "overrides without a reason:"$'\n'"$unreasoned"
validation=$(desktop-file-validate "$root/usr/share/applications/com.velmora.desktop.desktop" 2>&1) &&
  [ -z "$validation" ] && ok "desktop entry validates" || fail "desktop entry: $validation"
for size in 32 128 256; do
  got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/com.velmora.desktop.png")
  [ "$got" = "${size}x${size}" ] && ok "icon ${size}x${size}" || fail "icon ${size}x${size} is $got"
done
grep -qx 'exec /opt/palvorn/bin/palvorn "$@"' "$root/usr/bin/palvorn" && ok "launcher starts the packaged client" ||
  fail "launcher: $(cat "$root/usr/bin/palvorn")"

# The marker the packaging step wrote, as the packaged client reads it; a bare build has none.
marker=$(cat "$root/opt/palvorn/bin/installer-kind")
[ "$marker" = deb ] && ok "marker reads deb" || fail "marker reads '$marker'"
kind=$("$probe" "$root/opt/palvorn/bin/palvorn")
[ "$kind" = deb ] && ok "packaged client's installer kind is deb" || fail "packaged client's kind is '$kind'"
kind=$("$probe" "$build/src/app/palvorn")
[ "$kind" = unknown ] && ok "bare build's installer kind is unknown" || fail "bare build's kind is '$kind'"

missing=$(ldd "$root/opt/palvorn/bin/palvorn" "$root/opt/palvorn/lib/palvorn/libpalvorn_napi_shim.so" | grep "not found" || true)
[ -z "$missing" ] && ok "the packaged client's libraries resolve" || fail "unresolved: $missing"
# The packaged client finds its libraries beside itself and nothing of the build folder.
if grep -qF "$build" <<<"$(readelf -d "$root/opt/palvorn/bin/palvorn")"; then fail "client refers to the build folder"; else
  ok "client has no build-folder paths in its links"; fi

# Install and remove with apt, as a user would: only as root, and only where the package is not
# installed already (the test must not replace or remove a user's own). Another run on this
# machine may be installing its own build of the package, or packages of its own: one at a time
# (the install scripts' lock), and the check for an installed package once the lock is ours.
lock_wait=1200
if [ "$(id -u)" -eq 0 ]; then
  lock_file="${TMPDIR:-/tmp}/palvorn-apt.lock"
  : >>"$lock_file"
  exec 9<"$lock_file"
  flock -w "$lock_wait" 9 || { echo "not ok - another run held $lock_file for $lock_wait s"; exit 1; }
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "ok - # SKIP install and remove: not root"
elif [ "$(dpkg-query -W -f='${db:Status-Status}' palvorn 2>/dev/null || true)" = installed ]; then
  echo "ok - # SKIP install and remove: palvorn is installed on this machine"
else
  apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y -o "DPkg::Lock::Timeout=$lock_wait" "$@"; }
  trap 'apt_get purge palvorn >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  if out=$(apt_get install --no-install-recommends "$deb" 2>&1); then ok "apt installs the package"; else
    fail "apt install:"$'\n'"$out"; fi
  [ -x /usr/bin/palvorn ] && [ -x /opt/palvorn/bin/palvorn ] && ok "installed: /usr/bin/palvorn" || fail "not installed"
  grep -qx /opt <<<"$(dpkg -L palvorn)" && fail "dpkg lists /opt as the package's" || ok "dpkg does not list /opt"
  # Started as root with the web view's sandbox on, on a working display, the client says what
  # to do, and nothing else.
  session="$(dirname "$0")/../support/desktop-session.sh"
  "$session" bash -c 'env -u QTWEBENGINE_DISABLE_SANDBOX -u QTWEBENGINE_CHROMIUM_FLAGS /usr/bin/palvorn 2>"$0"' \
    "$work/said" && code=0 || code=$?
  said=$(cat "$work/said")
  if [ "$code" -eq 1 ] && [ "$(wc -l <<<"$said")" -eq 1 ] && [[ "$said" == "error while starting Palvorn: "* ]] &&
    [[ "$said" == *"as your own user"* ]]; then ok "root without a sandbox option: the client's own line"; else
    fail "root without a sandbox option: exit $code, said: $said"; fi
  out=$(apt_get remove palvorn 2>&1) && ok "apt removes the package" || fail "apt remove:"$'\n'"$out"
  grep -qi 'warning' <<<"$out" && fail "removal warned:"$'\n'"$out" || ok "removal without warnings"
  [ ! -e /opt/palvorn ] && [ ! -e /usr/bin/palvorn ] && [ -d /opt ] && ok "removed; /opt stays" ||
    fail "after removal: $(ls -d /opt /opt/palvorn /usr/bin/palvorn 2>&1)"
fi

exit $((failures > 0))
