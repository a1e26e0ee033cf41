"""What the guests boot, made from Debian's own packages and this build.

Kept between runs under the cache folder (QBX3172_GUEST_CACHE, else
/var/tmp/qbx3172-guest), each part under a key of its inputs, so that a new
kernel package, busybox, release or build makes it anew:
- the kernel: the image package that linux-image-amd64 names, fetched with
  `apt-get download` and unpacked (never installed), its vmlinuz and the
  modules that the guests load;
- the busybox guest's initramfs: busybox-static, those modules in the order
  they load, and the programs under test with their libraries, as a cpio
  archive made here (no cpio program needed);
- the systemd guest's root: debootstrap of this machine's own release with
  systemd, udev and Debian's olad, and an ext4 image of it with the
  project's .debs in /srv, made with `mkfs.ext4 -d` (no loop device).
One process at a time makes a part (a lock file beside it); the others wait
for it and take it as it is.
"""
import contextlib
import fcntl
import hashlib
import lzma
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CACHE = os.environ.get("QBX3172_GUEST_CACHE", "/var/tmp/qbx3172-guest")
APT_WAIT = ["-o", "DPkg::Lock::Timeout=600"]

# The modules of the guests, each after those it needs (found in the
# modules' own .modinfo): USB with QEMU's xHCI and FTDI adapter, CDC ACM
# for udev's sake, the virtio disk and ext4 of the systemd guest's root.
# The 8250 driver and its PCI part are built into Debian's kernel.
GUEST_MODULES = ["usb_common", "usbcore", "xhci_hcd", "xhci_pci", "usbserial", "ftdi_sio",
                 "cdc_acm", "virtio", "virtio_ring", "virtio_pci", "virtio_blk",
                 "crc32c_generic", "crc16", "ext4"]
BUSYBOX_MODULES = ["usb_common", "usbcore", "xhci_hcd", "xhci_pci", "usbserial", "ftdi_sio"]


class Unavailable(Exception):
    """A part that cannot be made on this machine; the text says why."""


def release():
    """The Debian release of the systemd guest's root: this machine's own,
    unless QBX3172_GUEST_RELEASE names another (by hand)."""
    if os.environ.get("QBX3172_GUEST_RELEASE"):
        return os.environ["QBX3172_GUEST_RELEASE"]
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    raise Unavailable("no release codename in /etc/os-release")


@contextlib.contextmanager
def locked(name):
    """The cache's lock of one part: held while it is looked at or made."""
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, name + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def run(cmd, what, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise Unavailable("%s failed (%s): %s" % (what, " ".join(cmd), (r.stderr or r.stdout)[-1500:]))
    return r.stdout


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        if isinstance(p, str) and os.path.isfile(p):
            with open(p, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
        else:
            h.update(repr(p).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


# -- the kernel ---------------------------------------------------------------

def kernel_package():
    """The image package and version that linux-image-amd64 stands for."""
    def lookup():
        deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                              text=True).stdout
        m = re.search(r"Depends: (linux-image-\S+)", deps)
        if not m:
            return None
        policy = subprocess.run(["apt-cache", "policy", m.group(1)], capture_output=True,
                                text=True).stdout
        v = re.search(r"Candidate: (\S+)", policy)
        return (m.group(1), v.group(1)) if v and v.group(1) != "(none)" else None
    found = lookup()
    if not found:
        # A machine whose package lists are not there yet.
        subprocess.run(["apt-get", "update", "-q"] + APT_WAIT, capture_output=True)
        found = lookup()
    if not found:
        raise Unavailable("apt knows no package for linux-image-amd64 (no Debian mirror?)")
    return found


def module_name(path):
    base = os.path.basename(path)
    return re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", base).replace("-", "_")


def module_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        data = lzma.decompress(data)
    elif not path.endswith(".ko"):
        raise Unavailable("a module compressed in a way this harness does not unpack: " + path)
    return data


def module_depends(data):
    m = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
    return [d.replace("-", "_") for d in m.group(1).decode().split(",") if d] if m else []


class Kernel:
    """An unpacked kernel: vmlinuz, its version, and the guests' modules
    (uncompressed .ko files, and their load order)."""

    def __init__(self, folder):
        self.folder = folder
        self.vmlinuz = os.path.join(folder, "vmlinuz")
        with open(os.path.join(folder, "version")) as f:
            self.version = f.read().strip()
        with open(os.path.join(folder, "order")) as f:
            self.order = f.read().split()
        self.modules_dir = os.path.join(folder, "modules")
        self.tree = os.path.join(folder, "tree")

    def module(self, name):
        return os.path.join(self.modules_dir, name + ".ko")

    def load_order(self, wanted):
        """wanted and what they need, each after its needs; those built into
        the kernel are left out."""
        needed = set()
        deps = {}
        for name in self.order:
            with open(self.module(name), "rb") as f:
                deps[name] = module_depends(f.read())
        stack = list(wanted)
        while stack:
            n = stack.pop()
            if n not in needed:
                needed.add(n)
                stack.extend(deps.get(n, []))  # none for one built in
        return [n for n in self.order if n in needed]


def kernel():
    package, version = kernel_package()
    folder = os.path.join(CACHE, "kernel-%s_%s" % (package, version))
    with locked("kernel"):
        if not os.path.exists(os.path.join(folder, ".ok")):
            make_kernel(package, folder)
    return Kernel(folder)


def make_kernel(package, folder):
    shutil.rmtree(folder, ignore_errors=True)
    work = tempfile.mkdtemp(prefix="kernel-", dir=CACHE)
    try:
        # apt's sandbox user reads and writes the folder it downloads into.
        os.chmod(work, 0o777)
        run(["apt-get", "download", "-q", package], "apt-get download", cwd=work)
        deb = [f for f in os.listdir(work) if f.endswith(".deb")][0]
        tree = os.path.join(work, "x")
        run(["dpkg-deb", "-x", os.path.join(work, deb), tree], "dpkg-deb -x")
        # /lib/modules up to Debian 12, /usr/lib/modules from 13 on.
        modules_root = next((m for m in (os.path.join(tree, "lib", "modules"),
                                         os.path.join(tree, "usr", "lib", "modules"))
                             if os.path.isdir(m)), None)
        if not modules_root:
            raise Unavailable("%s holds no modules folder" % deb)
        versions = os.listdir(modules_root)
        assert len(versions) == 1, versions
        kversion = versions[0]
        os.makedirs(os.path.join(folder, "modules"))
        shutil.copy(os.path.join(tree, "boot", "vmlinuz-" + kversion), os.path.join(folder, "vmlinuz"))
        found = {}
        for top, _, files in os.walk(os.path.join(modules_root, kversion)):
            for f in files:
                if ".ko" in f:
                    found[module_name(f)] = os.path.join(top, f)
        # What this kernel has built in needs no loading (Debian 13's has
        # virtio, for one).
        builtin = set()
        builtin_list = os.path.join(modules_root, kversion, "modules.builtin")
        if os.path.exists(builtin_list):
            with open(builtin_list) as f:
                builtin = {module_name(line.strip()) for line in f if line.strip()}
        deps, order, done = {}, [], set()

        def add(name):
            if name in done or (name in builtin and name not in found):
                return
            if name not in found:
                raise Unavailable("kernel %s has no module %s" % (kversion, name))
            data = module_bytes(found[name])
            deps[name] = module_depends(data)
            for d in deps[name]:
                add(d)
            with open(os.path.join(folder, "modules", name + ".ko"), "wb") as out:
                out.write(data)
            # The tree as installed, for the systemd guest's root and its
            # udev: the module's own path and name, under lib/modules.
            rel = os.path.relpath(found[name], modules_root)
            target = os.path.join(folder, "tree", "lib", "modules", rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(found[name], target)
            done.add(name)
            order.append(name)
        for name in GUEST_MODULES:
            add(name)
        for extra in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            src = os.path.join(modules_root, kversion, extra)
            if os.path.exists(src):
                dst = os.path.join(folder, "tree", "lib", "modules", kversion, extra)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy(src, dst)
        with open(os.path.join(folder, "order"), "w") as f:
            f.write("\n".join(order) + "\n")
        with open(os.path.join(folder, "version"), "w") as f:
            f.write(kversion + "\n")
        open(os.path.join(folder, ".ok"), "w").close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


# -- the busybox guest --------------------------------------------------------

class Cpio:
    """A cpio archive in the kernel's newc format, written as it goes."""

    def __init__(self, out):
        self.out = out
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0]
        self.ino += 1
        head = b"070701" + b"".join(b"%08X" % v for v in fields) + name_b
        self.out.write(head + b"\0" * (-len(head) % 4))
        self.out.write(data + b"\0" * (-len(data) % 4))

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        name = name.strip("/")
        if "/" in name:
            self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        name = name.strip("/")
        if "/" in name:
            self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def node(self, name, major, minor, mode=0o600):
        self._entry(name.strip("/"), stat.S_IFCHR | mode, rdev=(major, minor))

    def close(self):
        self._entry("TRAILER!!!", 0)


def shared_libraries(programs):
    """The shared libraries that the programs and libraries given load, with
    the dynamic loader, as ldd of this machine resolves them."""
    found = set()
    for p in programs:
        out = run(["ldd", p], "ldd")
        for line in out.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                found.add(m.group(1))
    return sorted(found)


BUSYBOX = "/bin/busybox"


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def file_bytes(source):
    """A file's bytes for a guest: bytes as given, a host file as it is,
    an ELF file without its debugging sections (a smaller image loads
    faster)."""
    if isinstance(source, bytes):
        return source
    if not is_elf(source):
        with open(source, "rb") as f:
            return f.read()
    with tempfile.NamedTemporaryFile() as out:
        run(["objcopy", "--strip-debug", source, out.name], "objcopy")
        return out.read()


def busybox_initramfs(k, files, init, out_dir, modules=BUSYBOX_MODULES):
    """A busybox initramfs in out_dir: busybox, the modules given and those
    they need, in their order under /lib/modules (listed in
    /lib/modules/order), the files given ({guest path: host path or
    bytes}) with the shared libraries that they load, and init. Kept under
    a key of all of these."""
    if not os.path.exists(BUSYBOX):
        raise Unavailable("busybox-static is not installed (%s)" % BUSYBOX)
    order = k.load_order(modules)
    programs = [f for f in files.values() if isinstance(f, str) and is_elf(f)]
    libraries = shared_libraries(programs)
    key = digest(BUSYBOX, init, *[k.module(m) for m in order], *sorted(files),
                 *files.values(), *libraries)
    path = os.path.join(out_dir, "initramfs-%s.cpio" % key)
    if os.path.exists(path):
        return path
    os.makedirs(out_dir, exist_ok=True)
    tmp = path + ".%d" % os.getpid()
    with open(tmp, "wb") as f:
        c = Cpio(f)
        for d in ("bin", "dev", "proc", "sys", "tmp", "run", "etc", "root", "usr/bin"):
            c.directory(d)
        c.node("dev/console", 5, 1)
        c.file("bin/busybox", file_bytes(BUSYBOX), 0o755)
        c.symlink("bin/sh", "busybox")
        c.file("init", file_bytes(init), 0o755)
        for m in order:
            c.file("lib/modules/%s.ko" % m, file_bytes(k.module(m)))
        c.file("lib/modules/order", ("\n".join(order) + "\n").encode())
        for lib in libraries:
            c.file(lib, file_bytes(lib), 0o755)
        for guest_path, source in sorted(files.items()):
            c.file(guest_path, file_bytes(source), 0o755)
        c.close()
    os.rename(tmp, path)
    return path


# -- the systemd guest --------------------------------------------------------

# What the systemd guest runs besides the packages' own dependencies: systemd
# as PID 1, udev (and kmod for its module loading), Debian's olad, and the
# name service of DynamicUser's users.
SYSTEMD_PACKAGES = ["systemd", "systemd-sysv", "udev", "kmod", "libnss-systemd", "ola", "procps"]
ROOT_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]


def debian_mirror():
    """The first Debian mirror of this machine's apt sources (deb822 or
    one-line entries)."""
    import glob
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for line in f:
                if line.startswith("URIs:"):
                    for uri in line.split()[1:]:
                        if "security" not in uri:
                            return uri
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    words = [w for w in line.split() if not w.startswith("[") and not w.endswith("]")]
                    if len(words) > 1 and words[0] == "deb" and "security" not in line:
                        return words[1]
    raise Unavailable("no Debian mirror in this machine's apt sources")


def package_depends(debs, own):
    """The packages that the .debs depend on, other than those among own:
    each dependency's first alternative, without its version."""
    names = set()
    for deb in debs:
        for field in ("Depends", "Pre-Depends"):
            value = run(["dpkg-deb", "-f", deb, field], "dpkg-deb -f").strip()
            for dep in filter(None, (d.strip() for d in value.split(","))):
                name = dep.split("|")[0].split("(")[0].strip().split(":")[0]
                if name not in own:
                    names.add(name)
    return sorted(names)


def in_root(root, script, what):
    """Runs the shell script in the root by chroot, with /proc and /dev
    mounted there and the machine's resolver, for apt-get and the
    packages' scripts; the mounts are a namespace's own (the root made a
    private mount first, as in a chroot / cannot be), gone when it ends."""
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
    run(["mount", "--bind", root, root], "mount --bind")
    try:
        run(["mount", "--make-private", root], "mount --make-private")
        inner = ('mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && '
                 'mount --make-rslave "$1/dev" && exec chroot "$1" /usr/bin/env -i '
                 'PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive '
                 '/bin/sh -ec "$2"')
        run(["unshare", "--mount", "--propagation", "unchanged", "--", "/bin/sh", "-c", inner,
             "in-root", root, script], what)
    finally:
        subprocess.run(["umount", "-l", root])


def systemd_root(k, packages, files, units, commands=(), out_dir=CACHE, name="root"):
    """The systemd guest's root as an ext4 image: debootstrap of this
    machine's release with SYSTEMD_PACKAGES and packages, the kernel's
    modules (with udev's index of them), and files ({path: bytes}), with
    the systemd units named in units enabled, and the shell commands run
    in it (in_root). Made once for each key of these and kept (name tells
    kinds of root apart); booted with snapshot=on, it never changes."""
    if os.geteuid() != 0:
        raise Unavailable("the systemd guest's root needs root (debootstrap)")
    if not shutil.which("debootstrap"):
        raise Unavailable("debootstrap is not installed")
    if not shutil.which("mkfs.ext4"):
        raise Unavailable("mkfs.ext4 is not installed (Debian package e2fsprogs)")
    suite = release()
    wanted = sorted(set(SYSTEMD_PACKAGES) | set(packages))
    key = digest(suite, wanted, k.version, sorted(files.items()), sorted(units), list(commands))
    image = os.path.join(out_dir, "%s-%s-%s.ext4" % (name, suite, key))
    with locked("%s-%s" % (name, suite)):
        if os.path.exists(image):
            return image
        root = tempfile.mkdtemp(prefix="%s-%s-" % (name, suite), dir=CACHE)
        try:
            archives = os.path.join(CACHE, "archives-" + suite)
            os.makedirs(archives, exist_ok=True)
            log = os.path.join(CACHE, "debootstrap-%s.log" % suite)
            with open(log, "w") as out:
                r = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(wanted),
                                    "--cache-dir=" + archives, suite, root, debian_mirror()],
                                   stdout=out, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                raise Unavailable("debootstrap of %s failed (see %s)" % (suite, log))
            modules = os.path.join(root, "usr", "lib", "modules")
            shutil.copytree(os.path.join(k.tree, "lib", "modules"), modules, dirs_exist_ok=True)
            run(["chroot", root, "depmod", k.version], "depmod in the root")
            for path, data in files.items():
                target = os.path.join(root, path.lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
                os.chmod(target, 0o755 if path.startswith(("/usr/local/sbin", "/usr/local/bin")) else 0o644)
            for unit in units:
                run(["systemctl", "--root=" + root, "enable", unit], "systemctl enable " + unit)
            for command in commands:
                in_root(root, command, command.split("\n")[0] + " in the root")
            # The console is the harness's channel, not a login.
            run(["systemctl", "--root=" + root, "mask", "serial-getty@ttyS0.service",
                 "getty@tty1.service"], "systemctl mask")
            # Nothing downloaded stays in the image.
            shutil.rmtree(os.path.join(root, "var", "cache", "apt", "archives"), ignore_errors=True)
            os.makedirs(os.path.join(root, "var", "cache", "apt", "archives", "partial"))
            size_mb = int(run(["du", "-sm", "--apparent-size", root], "du").split()[0])
            tmp = image + ".%d" % os.getpid()
            run(["mkfs.ext4", "-q", "-F", "-L", "guestroot", "-d", root, tmp,
                 "%dM" % (size_mb * 13 // 10 + 512)], "mkfs.ext4 -d")
            print("guest: made %s (%d MB of files) in %s" % (os.path.basename(image), size_mb, CACHE),
                  file=sys.stderr)
            os.rename(tmp, image)
        finally:
            subprocess.run(["rm", "-rf", "--one-file-system", root])
    return image


def files_image(folder, out_path, size_mb=None):
    """An ext4 image holding the files of folder (the .debs a guest
    installs), as its second disk."""
    if size_mb is None:
        size_mb = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) // (1 << 20) + 32
    run(["mkfs.ext4", "-q", "-F", "-L", "guestfiles", "-d", folder, out_path, "%dM" % size_mb],
        "mkfs.ext4 -d")
    return out_path
