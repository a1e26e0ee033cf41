# Sourced by the shell tests and scripts that cannot always run:
#   skip REASON             not run here: says why and exits $skip_status (77,
#                           CTest's SKIP_RETURN_CODE, unless the script sets
#                           another); under CI=true it fails instead (exit 1)
#   skip_in_chroot REASON   the same, but allowed under CI=true in a chroot,
#                           which cannot give what REASON names
# The one line printed begins "skipped: " (or "not run: " where it fails), so
# that ./run test can list every skip with its reason.
# tests/support/python/skipping.py is the same for the python3 suites.
skip_status=${skip_status:-77}

# True in a chroot: our root is not the root of PID 1, or no mount has it as
# its mount point (in a PID namespace of its own PID 1 may share our root). A
# process that may not look at PID 1's root (not root) is taken to be in no
# chroot.
in_chroot() {
  local ours init
  [ -r /proc/self/mountinfo ] && ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo &&
    return 0
  ours=$(stat -c %d:%i / 2>/dev/null) || return 1
  init=$(stat -Lc %d:%i /proc/1/root 2>/dev/null) || return 1
  [ -n "$init" ] && [ "$init" != "$ours" ]
}

skip() {
  if [ "${CI:-}" = true ]; then
    echo "not run: $*; a skip fails under CI=true"
    exit 1
  fi
  echo "skipped: $*"
  exit "$skip_status"
}

skip_in_chroot() {
  if [ "${CI:-}" = true ] && in_chroot; then
    echo "skipped: in a chroot: $*"
    exit "$skip_status"
  fi
  skip "$@"
}
