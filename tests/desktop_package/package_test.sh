#!/usr/bin/env bash
# Builds the Debian package with CPack into a fresh folder and checks what it holds.
#   package_test.sh <build folder> <cpack> <installer_kind_probe> <version>
set -euo pipefail
build=$1 cpack=$2 probe=$3 version=$4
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

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
for entry in "-rwxr-xr-x ./opt/palvorn/bin/palvorn" "-rw-r--r-- ./opt/palvorn/bin/installer-kind" \
  "-rw-r--r-- ./opt/palvorn/lib/palvorn/rtc-node.linux-x64-gnu.node" \
  "./opt/palvorn/lib/palvorn/libpalvorn_napi_shim.so" "-rwxr-xr-x ./usr/bin/palvorn" \
  "-rw-r--r-- ./usr/share/applications/com.velmora.desktop.desktop" \
  "./usr/share/icons/hicolor/32x32/apps/com.velmora.desktop.png" \
  "./usr/share/icons/hicolor/128x128/apps/com.velmora.desktop.png" \
  "./usr/share/icons/hicolor/256x256/apps/com.velmora.desktop.png"; do
  if [[ "$entry" == ./* ]]; then match=$(awk -v p="$entry" '$2 == p' <<<"$contents"); else
    match=$(grep -Fx -- "$entry" <<<"$contents" || true); fi
  [ -n "$match" ] && ok "contains $entry" || fail "lacks $entry"$'\n'"$contents"
done

dpkg-deb -x "$deb" "$work/root"
root="$work/root"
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
if readelf -d "$root/opt/palvorn/bin/palvorn" | grep -q "$build"; then fail "client refers to the build folder"; else
  ok "client has no build-folder paths in its links"; fi

exit $((failures > 0))
