#!/usr/bin/env bash
# systemd's own checks of the client's units (the single one and the
# template), the client pointed at the one just built (the installed path does
# not exist here): `systemd-analyze verify` must have nothing to say, and
# `systemd-analyze security` must rate each unit OK or better.
#
#   tests/ola/check_unit.sh SOURCE_DIR CLIENT UNIT...
set -euo pipefail
. "$1/tests/support/skip.sh"
client=$2
shift 2
command -v systemd-analyze >/dev/null || skip "no systemd-analyze (Debian package systemd)"
tmp=$(mktemp -d /tmp/qbx3172-unit.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
for unit in "$@"; do
  name=$(basename "$unit")
  sed "s|^ExecStart=[^ ]*|ExecStart=$client|" "$unit" >"$tmp/$name"
  grep -q "^ExecStart=$client " "$tmp/$name"
  out=$(cd "$tmp" && systemd-analyze verify "./$name" 2>&1) || { echo "$out"; exit 1; }
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
  # "→ Overall exposure level for NAME: 1.3 OK 🙂"; 2.0 and above is no
  # longer OK.
  rating=$(cd "$tmp" && systemd-analyze security --offline=yes "./$name" 2>&1 | grep 'Overall exposure level')
  echo "$name: verify has nothing to say; ${rating#*: }"
  level=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$rating")
  [ -n "$level" ] || { echo "no rating for $name: $rating"; exit 1; }
  awk -v l="$level" 'BEGIN { exit !(l < 2.0) }' || { echo "$name is rated $level, above 2.0"; exit 1; }
done
