"""Wine 8's fault with comm waits and DLLs that have a TLS directory.

Wine 8 serves each overlapped WaitCommEvent on a thread of its own, which
exits without Wine's per-thread clean-up. After three such threads the
loader's list of threads is a cycle, and the next LoadLibrary of a DLL with a
TLS directory (every MinGW DLL has one) walks it for ever at 100% of a core.
Wine 10 loads such a DLL.

The runs that show the fault are judged by the Wine release that runs them.
Under Wine 8 and earlier a load that is stuck and spinning passes as "known
Wine fault reproduced", and so does one that ends in a fault inside Wine
(the same broken list, walked into freed memory: on a loaded machine it
shows so as often as it spins). A load that returns under Wine 8 is run
again (RUN_AGAIN): on a loaded machine the threads' ends may fall so that
the list holds; only when every run loads does it fail loudly, so that a fix
is noticed. From Wine 10 on the load must return ("known Wine fault
absent"), and a stuck or faulting one fails. Wine 9 has not been tried:
either passes, and the verdict says which it was.
"""
import os
import re
import subprocess
import threading
import time

# A DLL loads in milliseconds; one still loading after this never will.
LOAD_LIMIT_S = 30
# The stuck process watched over this, after the limit: the fault spins, a
# wait sleeps. Its share of a core says little on a loaded machine (beside
# six busy loops on one core it gets next to none), so the verdict is the
# threads' state, sampled every SAMPLE_EVERY_S: a spinning thread is
# runnable ("R") whether or not it gets the core, a waiting one is asleep.
SAMPLE_S = 2.0
SAMPLE_EVERY_S = 0.05
# Spinning: some thread runnable in at least this share of the samples.
RUNNABLE_SHARE = 0.8
# The program's output ends with it, or this long after.
OUTPUT_END_S = 10
# Wine's line for an exception that nothing handled.
UNHANDLED = re.compile(r"wine: Unhandled (page fault|exception)[^\n]*")
# judge_load's verdict on a run whose outcome one run cannot settle.
RUN_AGAIN = "run again"

# The releases seen: the fault in Wine 8.0 (Debian 12), none in Wine 10.0
# (Debian 13).
LAST_WITH_FAULT = 8
FIRST_WITHOUT_FAULT = 10

FAULT_GONE = ("%s loaded the TLS DLL after the comm waits: the known Wine fault "
              "is gone from this release. Say so in docs/windows.md (\"Wine and DLLs "
              "loaded after the first probe\") and move LAST_WITH_FAULT in wine_tls_fault.py.")


class Run:
    """What a watched run of a program did."""

    def __init__(self):
        self.status = None          # exit status, "hung" or "stuck in the load"
        self.lines = []             # standard output, line by line, stripped
        self.errors = ""
        self.stuck_s = 0.0          # time the load had run when it was ended
        self.cpu_share = 0.0        # of one core, over SAMPLE_S, while stuck
        self.runnable_share = 0.0   # of the samples with a thread runnable
        self.load_began = False     # load_begins held before the end

    @property
    def stuck_in_load(self):
        return self.status == "stuck in the load"

    def fault_in_load(self):
        """Wine's line for a fault that ended the program inside the load,
        else None."""
        m = UNHANDLED.search(self.errors)
        if self.load_began and isinstance(self.status, int) and self.status != 0 and m:
            return m.group(0)
        return None

    def spinning(self):
        return self.stuck_in_load and self.runnable_share >= RUNNABLE_SHARE


def cpu_seconds(pid):
    """User and system CPU of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_states(pid):
    """The state letter of each thread of a process ("R" runnable, "S"
    asleep, ...)."""
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            pass  # a thread that has just ended
    return states


def watch_stuck(pid, run):
    """Samples the stuck process over SAMPLE_S into run."""
    before = cpu_seconds(pid)
    samples = runnable = 0
    end = time.monotonic() + SAMPLE_S
    while time.monotonic() < end:
        samples += 1
        runnable += "R" in thread_states(pid)
        time.sleep(SAMPLE_EVERY_S)
    run.cpu_share = (cpu_seconds(pid) - before) / SAMPLE_S
    run.runnable_share = runnable / samples


def run_watched(wine, argv, load_begins, limit_s):
    """Runs argv under Wine. Once load_begins(lines printed so far) holds, the
    load gets LOAD_LIMIT_S; a program still in it then has its CPU measured
    and is killed. Any run still going after limit_s is killed as hung."""
    run = Run()
    process = subprocess.Popen(argv, env=wine.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    errors = []

    def read_out():
        for line in process.stdout:
            if line.strip():
                run.lines.append(line.strip())

    # Daemons: a process that the program left behind may hold its output
    # open after it ends.
    readers = [threading.Thread(target=read_out, daemon=True),
               threading.Thread(target=lambda: errors.append(process.stderr.read()), daemon=True)]
    for reader in readers:
        reader.start()
    start = time.monotonic()
    load_start = None
    while process.poll() is None:
        now = time.monotonic()
        if load_start is None and load_begins(list(run.lines)):
            load_start = now
            run.load_began = True
        if load_start is not None and now - load_start > LOAD_LIMIT_S:
            try:
                watch_stuck(process.pid, run)
            except OSError:
                pass  # it ended meanwhile
            if process.poll() is None:
                run.stuck_s = time.monotonic() - load_start
                run.status = "stuck in the load"
                break
        if now - start > limit_s:
            run.status = "hung"
            break
        time.sleep(0.05)
    if run.status is not None:
        process.kill()
        wine.run([wine.wineserver, "-k"], 60)
    process.wait()
    for reader in readers:
        reader.join(OUTPUT_END_S)
    # The load may have begun and ended it between two looks.
    run.load_began = run.load_began or load_begins(list(run.lines))
    if run.status is None:
        run.status = process.returncode
    run.errors = "".join(errors)
    if any(reader.is_alive() for reader in readers):
        run.errors += "\n(its output stayed open %d s after it ended)" % OUTPUT_END_S
    return run


def wine_version(wine):
    return wine.run([wine.wine, "--version"], 60, capture_output=True, text=True).stdout.strip()


def fault_expected(version):
    """True where this Wine release has the fault, False where it has not,
    None where that is not known. version: `wine --version`, "wine-8.0 ..."."""
    m = re.match(r"wine-(\d+)\.", version)
    if not m:
        raise SystemExit("FAIL: cannot read a Wine release from %r" % version)
    major = int(m.group(1))
    if major <= LAST_WITH_FAULT:
        return True
    if major >= FIRST_WITHOUT_FAULT:
        return False
    return None


def judge_load(wine, run, loaded):
    """The verdict on a run whose program loads the TLS DLL after comm waits:
    (whether it went as this Wine release is known to behave, what was seen).
    loaded: the program reported the load done. None for a run that neither
    loaded nor got stuck in the load: that is no verdict on the load."""
    version = wine_version(wine)
    expected = fault_expected(version)
    if run.stuck_in_load:
        known, text = judge_stuck_load(wine, run)
        if known and expected is False:
            return False, ("%s, but %s has no such fault: the load must return"
                           % (text, version))
        return known, text
    fault = run.fault_in_load()
    if fault and not loaded:
        text = ("known Wine fault reproduced: under %s the TLS DLL's load ended in a fault "
                "inside Wine (%s)" % (version, fault))
        if expected is False:
            return False, "%s, but %s has no such fault: the load must return" % (text, version)
        return True, text
    if loaded:
        if expected is True:
            return RUN_AGAIN, FAULT_GONE % version
        return True, ("known Wine fault absent: %s loaded the TLS DLL after the comm waits"
                      % version)
    return None, ""


def judge_stuck_load(wine, run):
    """The verdict on a load that did not return: (whether it is the known
    fault, what was seen)."""
    if run.spinning():
        return True, ("known Wine fault reproduced: under %s the TLS DLL's load had not returned "
                      "after %.0f s, spinning (a thread runnable in %.0f%% of the samples, "
                      "%.0f%% of a core); killed"
                      % (wine_version(wine), run.stuck_s, 100 * run.runnable_share,
                         100 * run.cpu_share))
    return False, ("the TLS DLL's load is stuck after %.0f s but not spinning (a thread "
                   "runnable in %.0f%% of the samples, %.0f%% of a core): not the known Wine "
                   "fault" % (run.stuck_s, 100 * run.runnable_share, 100 * run.cpu_share))
