#!/bin/sh
# The shared library exports exactly the names that the module definition
# lists, unmangled.
#   check_exports.sh LIBRARY MODULE_DEF
set -eu
library=$1
module_def=$2
# "    qbx3172_initial = qbx3172_initial@4 @1": the undecorated name. Any other
# indented line that is not a comment is a line this check cannot read.
expected=$(awk -v def="$module_def" '
  /^[ \t]+[A-Za-z0-9_]+[ \t]*=[ \t]*[A-Za-z0-9_]+@[0-9]+[ \t]+@[0-9]+[ \t]*$/ { sub(/^[ \t]+/, ""); sub(/[ \t]*=.*/, ""); print; next }
  /^[ \t]+[^ \t;]/ { print def ": cannot read the export line \"" $0 "\"" > "/dev/stderr"; bad = 1 }
  END { exit bad }' "$module_def" | sort)
if [ -z "$expected" ]; then
  echo "$module_def lists no exports" >&2
  exit 1
fi
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported names differ from those of $module_def:" >&2
  printf '%s\n' "$actual" >&2
  exit 1
fi
echo "exports: the $(printf '%s\n' "$expected" | wc -l) names of $module_def"
