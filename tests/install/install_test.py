#!/usr/bin/env python3
"""The installed tree, as a user of it sees it.

    install_test.py install        cmake --install of the build into a fresh PREFIX
    install_test.py library        the library's SONAME, links and exports; the .pc version
    install_test.py pkg-config     the consumer built through pkg-config, run on the simulator
    install_test.py find-package   the consumer built through find_package, run on the simulator
    install_test.py ctl            the installed qbx3172-ctl, no variable set, uses the
                                   installed library
    install_test.py man            the installed manual pages read cleanly, with their
                                   sections, and the guides they name are installed

Environment: QBX3172_TEST_BUILD_DIR, QBX3172_TEST_WORK (PREFIX is WORK/prefix),
QBX3172_TEST_LIBDIR, QBX3172_TEST_VERSION, QBX3172_TEST_CMAKE, QBX3172_TEST_CC,
QBX3172_TEST_OPEN_GUARD (may be empty), QBX3172_TEST_EMULATOR (in a cross
build, the command that runs the target's programs; else empty), and what
the harness in tests/support/python reads.
The simulator and the library are the installed ones. Every run maps all four
COM ports: COM1 to the simulator's pty, the others to paths that do not exist.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from simulator import Simulator
from wire import LIGHTS, ZERO_FRAME, frame_of

SOURCE_DIR = os.environ["QBX3172_SOURCE_DIR"]

BUILD_DIR = os.environ["QBX3172_TEST_BUILD_DIR"]
WORK = os.environ["QBX3172_TEST_WORK"]
PREFIX = os.path.join(WORK, "prefix")
LIBDIR = os.path.join(PREFIX, os.environ["QBX3172_TEST_LIBDIR"])
VERSION = os.environ["QBX3172_TEST_VERSION"]
MAJOR = VERSION.split(".")[0]
CMAKE = os.environ["QBX3172_TEST_CMAKE"]
CC = os.environ["QBX3172_TEST_CC"]
OPEN_GUARD = os.environ.get("QBX3172_TEST_OPEN_GUARD", "")
# What goes before an installed program (or a consumer) to run it.
EMULATOR = shlex.split(os.environ.get("QBX3172_TEST_EMULATOR", ""))
CONSUMER = os.path.join(SOURCE_DIR, "tests", "install", "consumer")
# The consumer's set: light n at n * 5.
CONSUMER_VALUES = [n * 5 for n in range(LIGHTS)]

# What a user finds under the prefix.
INSTALLED = [
    "bin/qbx3172-ctl",
    "bin/qbx3172-sim",
    "include/qbx3172.h",
    "LIB/libqbx3172.so",
    "LIB/libqbx3172.so.%s" % MAJOR,
    "LIB/libqbx3172.so.%s" % VERSION,
    "LIB/pkgconfig/qbx3172.pc",
    "LIB/cmake/qbx3172/qbx3172Config.cmake",
    "LIB/cmake/qbx3172/qbx3172ConfigVersion.cmake",
    "LIB/cmake/qbx3172/qbx3172Targets.cmake",
    "share/man/man1/qbx3172-ctl.1.gz",
    "share/man/man1/qbx3172-sim.1.gz",
    "share/doc/qbx3172/installing.md",
    "share/doc/qbx3172/tools.md",
]
# Each tool's manual page: its sections (help2man makes the first from
# --help), and the guide it names.
PAGES = {
    "qbx3172-ctl": (["EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"], "tools.md"),
    "qbx3172-sim": (["EXIT STATUS", "THE PANEL", "EXAMPLES", "SEE ALSO"], "tools.md"),
    "qbx3172-ola": (["EXIT STATUS", "OLAD'S SERIAL PLUGINS", "WITHOUT HARDWARE",
                     "A NETWORK SOURCE: E1.31", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"],
                    "lighting.md"),
}


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def clean_env(work):
    """This process's environment without anything that points at a library,
    COM1 to COM4 mapped to absent paths, the open() guard preloaded."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QBX3172_", "LD_")) and k != "PKG_CONFIG_PATH"}
    for n in range(1, 5):
        env["QBX3172_COM%d" % n] = os.path.join(work, "absent-com%d" % n)
    if OPEN_GUARD:
        env["LD_PRELOAD"] = OPEN_GUARD
    return env


class Installed(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(PREFIX):
            self.fail("%s is not installed (the install test runs first)" % PREFIX)
        self.work = tempfile.mkdtemp(dir=WORK)
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_on_simulator(self, argv):
        """argv with COM1 the simulator; returns its result and the frames."""
        sim = Simulator(self.work, "com1", link=os.path.join(self.work, "com1"),
                        command=EMULATOR + [os.environ["QBX3172_TEST_SIM"]])
        try:
            env = clean_env(self.work)
            env["QBX3172_COM1"] = sim.link
            done = run(argv, env=env, timeout=120)
        finally:
            closing = sim.stop()
        self.assertRegex(closing, r"bad: 0\b")
        return done, sim.frames()

    def check_consumer(self, program):
        done, frames = self.run_on_simulator(EMULATOR + [program])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.split(), ["initial", "0", "set", "0", "close", "0"])
        self.assertEqual(frames, [ZERO_FRAME, ZERO_FRAME, frame_of(CONSUMER_VALUES)])


class Library(Installed):
    def test_soname_links_exports_version(self):
        real = os.path.join(LIBDIR, "libqbx3172.so.%s" % VERSION)
        dynamic = run(["readelf", "-d", real], check=True).stdout
        self.assertIn("Library soname: [libqbx3172.so.%s]" % MAJOR, dynamic)
        self.assertNotIn("RUNPATH", dynamic)
        self.assertNotIn("RPATH", dynamic)
        self.assertEqual(os.readlink(os.path.join(LIBDIR, "libqbx3172.so")),
                         "libqbx3172.so.%s" % MAJOR)
        self.assertEqual(os.readlink(os.path.join(LIBDIR, "libqbx3172.so.%s" % MAJOR)),
                         "libqbx3172.so.%s" % VERSION)
        exports = run([os.path.join(SOURCE_DIR, "tests", "posix", "check_exports.sh"), real,
                       os.path.join(SOURCE_DIR, "module", "qbx3172.def")])
        self.assertEqual(exports.returncode, 0, exports.stdout + exports.stderr)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(LIBDIR, "pkgconfig"))
        version = run(["pkg-config", "--modversion", "qbx3172"], env=env, check=True)
        self.assertEqual(version.stdout.strip(), VERSION)


class PkgConfig(Installed):
    def test_consumer(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(LIBDIR, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "qbx3172"], env=env, check=True)
        libdir = run(["pkg-config", "--variable=libdir", "qbx3172"], env=env, check=True)
        self.assertEqual(os.path.realpath(libdir.stdout.strip()), os.path.realpath(LIBDIR))
        program = os.path.join(self.work, "consumer")
        build = run([CC, "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic",
                     os.path.join(CONSUMER, "consumer.c"), "-o", program]
                    + flags.stdout.split() + ["-Wl,-rpath," + libdir.stdout.strip()])
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
        self.check_consumer(program)


class FindPackage(Installed):
    def test_consumer(self):
        tree = os.path.join(self.work, "build")
        configure = run([CMAKE, "-S", CONSUMER, "-B", tree, "-DCMAKE_C_COMPILER=" + CC,
                         "-DCMAKE_PREFIX_PATH=" + PREFIX, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"])
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        build = run([CMAKE, "--build", tree])
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
        self.check_consumer(os.path.join(tree, "consumer"))


class Ctl(Installed):
    def test_finds_the_installed_library(self):
        ctl = os.path.join(PREFIX, "bin", "qbx3172-ctl")
        dynamic = run(["readelf", "-d", ctl], check=True).stdout
        runpath = re.search(r"\(RUNPATH\)\s+Library runpath: \[([^]]*)\]", dynamic)
        self.assertTrue(runpath, dynamic)
        for entry in runpath.group(1).split(":"):
            self.assertTrue(entry.startswith("$ORIGIN/"), "RUNPATH %s" % runpath.group(1))
        trace = os.path.join(self.work, "ld")
        done, frames = self.run_on_simulator(
            ["env", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace] + EMULATOR + [ctl, "probe"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(frames, [ZERO_FRAME, ZERO_FRAME])
        loaded = set()
        for name in os.listdir(self.work):
            if name.startswith("ld."):
                with open(os.path.join(self.work, name)) as f:
                    loaded |= set(re.findall(r"file=(/\S*/libqbx3172\.so[.0-9]*)\s", f.read()))
        self.assertEqual({os.path.realpath(path) for path in loaded},
                         {os.path.realpath(os.path.join(LIBDIR, "libqbx3172.so.%s" % MAJOR))},
                         "qbx3172-ctl loaded %s" % sorted(loaded))


class ManualPages(Installed):
    """As man shows each page to a person: no complaint from man, each
    option a tag of its own, the description said once, the sections a user
    looks for, and the guide named where it is installed."""

    def page(self, tool):
        path = os.path.join(PREFIX, "share", "man", "man1", tool + ".1.gz")
        env = dict(clean_env(self.work), MANWIDTH="80", MAN_KEEP_FORMATTING="0")
        if EMULATOR:
            env.pop("LD_PRELOAD", None)  # the guard is built for the target, man for this machine
        shown = run(["man", "--warnings", "-l", path], env=env)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(shown.stderr, "", "%s: man complains" % tool)
        # Bold and underline as man marks them off a terminal: overstrikes,
        # or SGR sequences (groff 1.23, Debian 13).
        text = re.sub(r".\x08|\x1b\[[0-9;]*m", "", shown.stdout)
        sections, name = {}, None
        for line in text.splitlines():
            if re.match(r"^[A-Z][A-Z0-9 :'.-]+$", line):
                name = line
                sections[name] = []
            elif name:
                sections[name].append(line)
        return sections

    def test_each_page(self):
        for tool, (wanted, guide) in PAGES.items():
            if not os.path.exists(os.path.join(PREFIX, "bin", tool)):
                self.assertEqual(tool, "qbx3172-ola", "%s is not installed" % tool)
                continue  # built where libola is
            with self.subTest(tool):
                sections = self.page(tool)
                for name in wanted:
                    self.assertIn(name, sections, "%s has no %s" % (tool, name))
                # An option's tag holds its names and its value's, nothing of
                # its description, which comes on the lines below.
                tags = [l.strip() for l in sections["OPTIONS"] if re.match(r"^ {7}-", l)]
                self.assertTrue(tags)
                for tag in tags:
                    self.assertRegex(tag, r"^-[-\w]*(, --[-\w]+)?( [\w|]+)?( \.\.\.)?$", tool)
                # The page's own description, not --help's first lines again.
                helped = run(EMULATOR + [os.path.join(PREFIX, "bin", tool), "--help"],
                             env=clean_env(self.work))
                first = " ".join(helped.stdout.split("\n\n")[0].split()[:6])
                description = " ".join(" ".join(sections["DESCRIPTION"]).split())
                self.assertNotIn(first, description, tool)
                # The guide, where this install put it.
                see_also = " ".join(sections["SEE ALSO"])
                named = re.search(r"(\S*/share/doc/qbx3172/%s)" % re.escape(guide), see_also)
                self.assertTrue(named, see_also)
                self.assertTrue(os.path.exists(os.path.join(PREFIX, "share", "doc", "qbx3172", guide)))


def install():
    shutil.rmtree(PREFIX, ignore_errors=True)
    os.makedirs(WORK, exist_ok=True)
    done = run([CMAKE, "--install", BUILD_DIR, "--prefix", PREFIX])
    print(done.stdout, end="")
    if done.returncode != 0:
        print("FAIL: cmake --install exited %d: %s" % (done.returncode, done.stderr))
        return 1
    rel_libdir = os.path.relpath(LIBDIR, PREFIX)
    files = set()
    for folder, _, names in os.walk(PREFIX):
        files |= {os.path.relpath(os.path.join(folder, n), PREFIX) for n in names}
    faults = ["%s is not installed" % path for path in
              (p.replace("LIB", rel_libdir, 1) for p in INSTALLED) if path not in files]
    # Nothing of the test tree, the benchmarks or the static parts of the build.
    faults += ["%s is installed" % path for path in sorted(files)
               if re.search(r"test|bench|fuzz|scripted|layer|\.a$", path)]
    # Everything under the prefix given: nothing onto the machine itself.
    with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
        faults += ["%s is installed outside %s" % (path, PREFIX) for path in f.read().split("\n")
                   if path and not path.startswith(PREFIX + os.sep)]
    for fault in faults:
        print("FAIL: " + fault)
    return 1 if faults else 0


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if sys.argv[1] == "install":
        return install()
    case = {"library": Library, "pkg-config": PkgConfig, "find-package": FindPackage,
            "ctl": Ctl, "man": ManualPages}[sys.argv[1]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
