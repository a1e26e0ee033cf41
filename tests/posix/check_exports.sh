#!/bin/sh
# The shared library exports exactly the five qbx3172_ names, unmangled.
set -eu
library=$1
expected="qbx3172_close
qbx3172_get_light
qbx3172_initial
qbx3172_reset_timeouts
qbx3172_set_light"
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported names differ from the five:" >&2
  printf '%s\n' "$actual" >&2
  exit 1
fi
echo "exports: the five names"
