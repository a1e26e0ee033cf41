"""A program of the build, and the libraries it loads, copied for a test to
run as another user: the build tree may be closed to that user (a clone in
a folder of mode 0700).

In a cross build the program that the tests start is a launcher
(cmake/emulated_program.c) whose last three lines name the emulator, the
sysroot and the target program, all in the build tree. Its copy names
copies: a link to the emulator under the program's name, the target
program, and a sysroot of only the target libraries that the program and
the files need (qemu-user looks for any other file outside it).
"""
import os
import pwd
import shutil
import subprocess

MARKER = b"\n#qbx3172-emulated-program\n"


def copies_for(user, folder, program, *files):
    """Copies program and files into folder, which is made and given to
    user; returns the copies' paths, program's first."""
    os.makedirs(folder, exist_ok=True)
    os.chown(folder, pwd.getpwnam(user).pw_uid, -1)
    copies = [shutil.copy(path, folder) for path in (program,) + files]
    with open(program, "rb") as f:
        launcher = f.read()
    at = launcher.rfind(MARKER)
    if at >= 0:
        emulator, sysroot, target = launcher[at + len(MARKER):].decode().split("\n")[:3]
        _emulated_copy(copies[0], os.path.realpath(emulator), sysroot, target, files)
    return copies


def _needed(command, path):
    """The paths of the libraries that the target's loader loads for path
    (with the loader itself, for a program)."""
    out = subprocess.run(command + [path], env={}, capture_output=True, text=True, check=True).stdout
    return [word for line in out.splitlines() for word in line.split() if word.startswith("/")]


def _emulated_copy(launcher_copy, emulator, sysroot, target, files):
    own = os.path.join(os.path.dirname(launcher_copy), ".target")
    name = os.path.basename(launcher_copy)
    own_sysroot = os.path.join(own, "sysroot")
    needed = _needed([emulator, "-L", sysroot, "-E", "LD_TRACE_LOADED_OBJECTS=1"], target)
    loaders = [path for path in needed if os.path.basename(path).startswith("ld-linux")]
    assert loaders, "no loader among what %s needs: %s" % (target, needed)
    for path in files:
        needed += _needed([emulator, "-L", sysroot, os.path.join(sysroot, loaders[0].lstrip("/")), "--list"], path)
    for path in set(needed):
        source = os.path.join(sysroot, path.lstrip("/"))
        if os.path.exists(source):
            copy = os.path.join(own_sysroot, path.lstrip("/"))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy(source, copy)
    os.makedirs(os.path.join(own, "qemu"), exist_ok=True)
    link = os.path.join(own, "qemu", name)
    if not os.path.lexists(link):
        os.symlink(emulator, link)
    program = shutil.copy(target, os.path.join(own, name))
    # The launcher takes the last three lines after its last marker.
    with open(launcher_copy, "ab") as f:
        f.write(MARKER + ("%s\n%s\n%s\n" % (link, own_sysroot, program)).encode())
