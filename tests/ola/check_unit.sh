#!/usr/bin/env bash
# systemd's own check of qbx3172-ola.service, its client pointed at the one
# just built (the installed path does not exist here). Any complaint fails.
#
#   tests/ola/check_unit.sh UNIT CLIENT
set -euo pipefail
unit=$1 client=$2
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }
tmp=$(mktemp -d /tmp/qbx3172-unit.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$client|" "$unit" >"$tmp/qbx3172-ola.service"
grep -q "^ExecStart=$client " "$tmp/qbx3172-ola.service"
out=$(cd "$tmp" && systemd-analyze verify ./qbx3172-ola.service 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "ok: systemd-analyze verify has nothing to say"
