"""A mount namespace of a test's own, whose mounts never reach the machine's.

unshare makes / private by default, which fails in a chroot, where / is no
mount point. There /proc, the only mount the tests make anew, is made
private alone before the new one is mounted.
"""


def unshare_then(mount_proc, *namespaces):
    """The command line that runs "$@" after mount_proc (a shell command that
    mounts a new /proc) in a new mount namespace, and in the other namespaces
    that unshare's options name (e.g. "--net")."""
    return (["unshare"] + list(namespaces) + ["--mount", "--propagation", "unchanged", "--",
                                             "/bin/sh", "-c",
                                             "{ mount --make-rprivate / 2>/dev/null || mount --make-rprivate /proc; }"
                                             " && " + mount_proc + " && exec \"$@\"", "namespace"])
