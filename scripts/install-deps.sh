#!/usr/bin/env bash
# Installs every missing Debian package the project needs (scripts/apt-packages.txt)
# and the pinned npm packages (package-lock.json). Safe to run again: it only acts on what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Another run on this machine (a second checkout, CI beside a developer) may be installing at the
# same moment: one at a time, and what is missing is read once the lock is ours. The package
# manager's own lock is waited for too (a system update), bounded like ours.
lock_wait=1200
lock_file="${TMPDIR:-/tmp}/palvorn-apt.lock"
: >>"$lock_file" 2>/dev/null || true
exec 9<"$lock_file"
flock -w "$lock_wait" 9 || { echo "install-deps: another run held $lock_file for ${lock_wait} s" >&2; exit 1; }
apt_opts=(-q -o "DPkg::Lock::Timeout=$lock_wait")

mapfile -t wanted < <(grep -v '^\s*#' "$root/scripts/apt-packages.txt" | sed '/^\s*$/d')
# One query for all of them: a query per package costs a tenth of a second each.
declare -A installed=()
while read -r name status; do
  [ "$status" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# The machine's nodejs normally brings npm; a plain Debian nodejs does not.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y --no-install-recommends npm
fi

exec 9<&-

# npm packages, pinned by the lock file; reinstall only when the lock changed.
if [ -f "$root/package-lock.json" ]; then
  stamp="$root/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/package-lock.json" "$stamp"; then
    # npm ci refuses this lock (it leaves out other platforms' optional packages); install keeps to it.
    (cd "$root" && npm install --no-audit --no-fund --loglevel=error)
    cp "$root/package-lock.json" "$stamp"
  fi
fi
