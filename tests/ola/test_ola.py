#!/usr/bin/env python3
"""qbx3172-ola with olad, the simulator and OLA's own tools, all inside a
network namespace that this script makes for itself (ola_harness)."""
import fcntl
import os
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

from ola_harness import (E131_DEVICE, ClientTest, Host, Olad, OladUser, can_make_hosts,
                         enter_namespace, make_e131_link, ola, plain_env, universe_frame)
from polling import wait_for
import skipping
from wire import LIGHTS, ZERO_FRAME, frame_of


def set_dmx(universe, values, host=None):
    ola("ola_set_dmx", "-u", str(universe), "-d", universe_frame(values), host=host)


def scaled(values):
    """The controller's levels for DMX levels, as --levels scale makes them."""
    return [(v * 200 + 127) // 255 for v in values]


def light_frames(sim):
    """What reached the controller, the probe's zero sets left out."""
    return [f for f in sim.frames() if f != ZERO_FRAME]


def wait_for_frame(sim, frame, timeout=15, what="the set"):
    wait_for(lambda: frame in sim.frames(), timeout, what)


def send_until_seen(sim, universe, values, what):
    """Sends a frame again until it arrives: across two olads nothing says
    when the receiving one's input port is up."""
    deadline = time.monotonic() + 15
    while frame_of(values) not in sim.frames():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        set_dmx(universe, values)
        time.sleep(0.3)


def scene(seed):
    """43 lights of levels 0, 1, 2 and 255, which every level policy (capped
    or scaled to the controller's 0 to 200) sends alike, so the expected sets
    hold whichever the client uses."""
    return [(0, 1, 2, 255)[(k * 7 + seed * 3 + k // 4) % 4] for k in range(LIGHTS)]


class NotifySocket:
    """A datagram socket that plays systemd's notify socket: the messages the
    client sends there, each with its time of arrival."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.messages = []  # (monotonic time, the assignments of one datagram)
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            with self.lock:
                self.messages.append((time.monotonic(), data.decode().split("\n")))

    def times_of(self, assignment):
        with self.lock:
            return [t for t, m in self.messages if assignment in m]

    def assignments(self):
        with self.lock:
            return [a for _, m in self.messages for a in m]

    def close(self):
        self.done = True
        self.thread.join(5)
        self.sock.close()


class OlaClientTest(ClientTest):
    """The client with olad, in the network namespace of enter_namespace()."""
    user = None

    @classmethod
    def setUpClass(cls):
        cls.user = OladUser()

    @classmethod
    def tearDownClass(cls):
        cls.user.remove()

    def olad(self, **kw):
        d = Olad(self.workdir, self.user, **kw)
        self.cleanups.append(d.stop)
        return d

    def wait_connected(self, client, times=1):
        wait_for(lambda: client.out().count("connected to olad") >= times, 20,
                 "the client to register with olad")

    def test_clients_at_their_start_addresses_of_one_universe(self):
        # Three controllers on universe 1, each on a simulator of its own: at
        # the first address, right after the first's 43 channels, and at the
        # last address there is.
        self.olad()
        sims = {start: self.sim("sim%d" % start, tty="sim%d" % start) for start in (1, 44, 470)}
        clients = {start: self.client(s.path, ["--start", str(start)], "client%d" % start)
                   for start, s in sims.items()}
        for c in clients.values():
            self.wait_connected(c)
        # Every channel differs, and both windows hold values above 200 (light
        # 6 of the first, light 0 of the second, among others): they go out capped.
        universe = [(c * 37 + 11) % 256 for c in range(512)]
        set_dmx(1, universe)
        for start, s in sims.items():
            want = frame_of(universe[start - 1:start - 1 + LIGHTS])
            wait_for_frame(s, want, what="channels %d to %d" % (start, start + 42))
            self.assertEqual(light_frames(s), [want])
        for c in clients.values():
            self.assert_clean_exit(c)

    def test_unchanged_frame_waits_for_the_refresh(self):
        # Long enough for three starts of ola_set_dmx on a loaded machine.
        refresh = 6.0
        self.olad()
        s = self.sim()
        c = self.client(s.path, ["--refresh", str(refresh)])
        self.wait_connected(c)
        first = [100] * LIGHTS
        set_dmx(1, first)
        wait_for_frame(s, frame_of(first))
        sent_at = time.monotonic()
        # The same 43 channels again, then a change past them only.
        set_dmx(1, first)
        set_dmx(1, first + [7])
        second = [50] * LIGHTS
        set_dmx(1, second)
        wait_for_frame(s, frame_of(second))
        # Only before the refresh can the frames tell that the unchanged ones were held back.
        self.assertLess(time.monotonic() - sent_at, refresh, "the check needs to end before the refresh")
        self.assertEqual(light_frames(s), [frame_of(first), frame_of(second)])
        changed_at = time.monotonic()
        wait_for(lambda: len(light_frames(s)) == 3, refresh + 10, "the refresh")
        # A refresh timed from the last set, not from anything earlier; the
        # half allows for the frame's way and the polls.
        self.assertGreater(time.monotonic() - changed_at, refresh / 2)
        self.assertEqual(light_frames(s)[-1], frame_of(second))
        self.assert_clean_exit(c)

    def test_burst_never_goes_back_and_keeps_the_last(self):
        self.olad()
        s = self.sim(args=["--baud", "38400"])
        c = self.client(s.path)
        self.wait_connected(c)

        def frame_number(f):
            return f[1] * 200 + f[2]
        # Frame i carries i in two lights that go first on the wire, so the
        # record gives it back; the rest of the lights are a fixed pattern.
        order_first = frame_of(list(range(LIGHTS)))[1:3]
        burst = []
        for i in range(500):
            values = [(k * 3) % 200 + 1 for k in range(LIGHTS)]
            values[order_first[0]], values[order_first[1]] = divmod(i, 200)
            burst.append(values)
        # As fast as the streaming client takes them. It stays connected
        # until the last one is through: when it exits at once, the frames
        # that olad has not read yet are lost.
        streamer = subprocess.Popen(["ola_streaming_client", "-u", "1"], stdin=subprocess.PIPE,
                                    text=True, env=plain_env())
        for v in burst:
            streamer.stdin.write(universe_frame(v) + "\n")
        streamer.stdin.flush()
        wait_for_frame(s, frame_of(burst[-1]), 20, "the last frame of the burst")
        streamer.stdin.close()
        self.assertEqual(streamer.wait(20), 0)
        # Everything the client sent, up to its exit: nothing after the last
        # frame went back either.
        self.assert_clean_exit(c)
        got = light_frames(s)
        for f in got:
            self.assertEqual(f, frame_of(burst[frame_number(f)]))
        numbers = [frame_number(f) for f in got]
        self.assertEqual(numbers, sorted(numbers), "an older set went out after a newer one")
        self.assertEqual(numbers[-1], 499)
        # Faster than the wire: most frames were replaced, none queued.
        self.assertLess(len(set(numbers)), 400)

    def test_olad_killed_and_started_again(self):
        d = self.olad()
        s = self.sim()
        c = self.client(s.path)
        self.wait_connected(c)
        before = [10] * LIGHTS
        set_dmx(1, before)
        wait_for_frame(s, frame_of(before))
        d.kill()
        wait_for(lambda: "lost the connection to olad" in c.err(), 10, "the client to see olad go")
        d.start()
        self.wait_connected(c, times=2)
        after = [210] * LIGHTS
        set_dmx(1, after)
        wait_for_frame(s, frame_of(after), what="a frame after olad came back")
        self.assert_clean_exit(c)

    def test_simulator_killed_and_started_again(self):
        self.olad()
        s = self.sim()
        c = self.client(s.path)
        self.wait_connected(c)
        scene = [(k * 5) % 200 for k in range(LIGHTS)]
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        s.kill()
        # Lost at the time-outs of a refresh, or seen gone between them.
        wait_for(lambda: "lost the controller" in c.err() or "has gone (it hung up" in c.err(), 20,
                 "the client to see the controller go")
        again = self.sim("again")
        self.assertEqual(again.path, s.path)
        # The scene comes back with no new frame: it is sent once found.
        wait_for_frame(again, frame_of(scene), 20, "the scene on the new controller")
        self.assertIn("found the controller", c.out())
        later = [1] * LIGHTS
        set_dmx(1, later)
        wait_for_frame(again, frame_of(later))
        self.assert_clean_exit(c)

    def test_an_unplug_while_nothing_is_sent_is_seen(self):
        # No frame has come in, so no set goes out to fail: only the watch
        # on the held port sees the far end go.
        self.olad()
        s = self.sim()
        c = self.client(s.path)
        self.wait_connected(c)
        wait_for(lambda: "found the controller" in c.out(), 20, "the controller found")
        s.kill()
        wait_for(lambda: "has gone (it hung up" in c.err(), 20, "the client to see the port go")
        again = self.sim("again")
        wait_for(lambda: c.out().count("found the controller") >= 2, 30, "the controller found again")
        scene = [3] * LIGHTS
        set_dmx(1, scene)
        wait_for_frame(again, frame_of(scene))
        self.assert_clean_exit(c)

    def test_client_started_before_olad(self):
        s = self.sim()
        c = self.client(s.path)
        wait_for(lambda: "olad is not reachable" in c.err(), 10, "the client to miss olad")
        time.sleep(1)  # the case itself: a while without olad, the client's pause growing
        self.olad()
        self.wait_connected(c)
        scene = [201] * LIGHTS
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        self.assert_clean_exit(c)

    def test_off_at_exit_after_the_last_set(self):
        self.olad()
        s = self.sim()
        c = self.client(s.path, ["--off-at-exit"])
        self.wait_connected(c)
        scene = [99] * LIGHTS
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        self.assert_clean_exit(c)
        self.assertEqual(s.frames()[-2:], [frame_of(scene), ZERO_FRAME])

    def test_a_closed_terminal_or_ctrl_backslash_stops_it_as_sigterm_does(self):
        # Run by hand, the client gets SIGHUP when its terminal or ssh
        # session goes, and SIGQUIT from Ctrl-\\: the zeros of --off-at-exit
        # go out and the port is given back, lock file and all.
        self.olad()
        locks = os.path.join(self.workdir, "locks")
        os.mkdir(locks)
        for number in (signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(number.name):
                s = self.sim(number.name, tty=number.name)
                lock_file = os.path.join(locks, "LCK.." + os.path.relpath(s.pty, "/dev").replace("/", "_"))
                c = self.client(s.path, ["--off-at-exit"], name=number.name, env_extra={"QBX3172_LOCK_DIR": locks})
                self.wait_connected(c)
                lights = [77] * LIGHTS
                set_dmx(1, lights)
                wait_for_frame(s, frame_of(lights))
                self.assertTrue(os.path.exists(lock_file))
                c.proc.send_signal(number)
                self.assertEqual(c.proc.wait(30), 0, c.err())
                self.assertEqual(s.frames()[-1], ZERO_FRAME)
                self.assertFalse(os.path.exists(lock_file), "the lock file outlived the client")

    def test_ready_status_and_watchdog_pings_while_the_sender_lives(self):
        self.olad()
        s = self.sim()
        notify = NotifySocket(os.path.join(self.workdir, "notify"))
        self.cleanups.append(notify.close)
        hold = os.path.join(self.workdir, "hold")
        # A watchdog period of 4 s: pings at least every second while the
        # sender thread goes round its loop.
        c = self.client(s.path, ["--library", os.environ["QBX3172_TEST_HOLD_LIBRARY"]],
                        env_extra={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "4000000",
                                   "QBX3172_HOLD_REAL": os.environ["QBX3172_TEST_LIBRARY"],
                                   "QBX3172_HOLD_FILE": hold})
        wait_for(lambda: notify.times_of("READY=1"), 20, "READY=1")
        self.assertIn("connected to olad", c.out(), "ready before olad took the registration")
        ready = [m for _, m in notify.messages if "READY=1" in m][0]
        self.assertTrue(any(a.startswith("STATUS=") and "olad connected" in a for a in ready), ready)
        self.assertEqual(len(notify.times_of("READY=1")), 1)

        def gaps_after(t0):
            pings = [t for t in notify.times_of("WATCHDOG=1") if t >= t0]
            return pings, [b - a for a, b in zip(pings, pings[1:])]
        # Idle (no frame yet) and then refreshing a scene: pings keep coming.
        first = scene(1)
        t0 = time.monotonic()
        wait_for(lambda: len(gaps_after(t0)[0]) >= 2, 20, "pings with no set to send")
        idle, _ = gaps_after(t0)
        self.assertLess(idle[1] - t0, 3, "pings with no set to send")
        set_dmx(1, first)
        wait_for_frame(s, frame_of(first))
        refreshing_at = time.monotonic()
        wait_for(lambda: len(gaps_after(refreshing_at)[0]) >= 3, 20, "pings while refreshing")
        pings, gaps = gaps_after(t0)
        self.assertGreaterEqual(len(pings), 4, pings)
        self.assertLess(max(gaps), 2.0, gaps)
        # The sender held in a call to the library: no ping while it is.
        open(hold, "w").close()
        second = scene(2)
        set_dmx(1, second)
        wait_for(lambda: os.path.exists(hold + ".held"), 10, "the sender to be held")
        held_at = time.monotonic()
        time.sleep(4)  # the window is the check: a whole watchdog period without a ping
        self.assertEqual([t for t in notify.times_of("WATCHDOG=1") if t > held_at + 0.2], [],
                         "pings went on while the sender was held")
        self.assertNotIn(frame_of(second), s.frames())
        # Let go: the set goes out and the pings come again.
        released_at = time.monotonic()
        os.unlink(hold)
        wait_for_frame(s, frame_of(second))
        wait_for(lambda: len([t for t in notify.times_of("WATCHDOG=1") if t > released_at]) >= 2,
                 10, "pings after the sender was let go")
        # The status line goes to systemd too (every 10 s into a pipe).
        wait_for(lambda: sum(a.startswith("STATUS=") and "sets out" in a
                             for a in notify.assignments()) >= 2,
                 25, "the status line sent again")
        self.assert_clean_exit(c)

    def test_sacn_across_three_hosts(self):
        if not can_make_hosts():
            self.skipTest("no bridge or veth pairs in this namespace")
        # A source host whose olad sends universes 1 and 2 as sACN multicast,
        # and two controller hosts, each with an olad taking one universe in
        # by sACN and a client on it: the way to grow past one machine.
        hosts = [Host(name, n) for n, name in enumerate(("source", "ctl1", "ctl2"), start=1)]
        for h in hosts:
            self.cleanups.append(h.remove)
        source, ctl1, ctl2 = hosts
        self.olad(name="source", e131=True, host=source, e131_ports=2)
        wait_for(lambda: "E1.31" in ola("ola_dev_info", host=source), 10, "the E1.31 device")
        for port, universe in ((0, 1), (1, 2)):
            ola("ola_patch", "-d", str(E131_DEVICE), "-p", str(port), "-u", str(universe),
                host=source)
        wait_for(lambda: "patched to universe 2" in ola("ola_dev_info", host=source), 10,
                 "the patches")
        receivers, sims, clients = {}, {}, {}
        for universe, h in ((1, ctl1), (2, ctl2)):
            receivers[universe] = self.olad(name=h.name, e131=True, host=h,
                                            patches=[("11-%d-I-0" % E131_DEVICE, universe)])
            sims[universe] = self.sim(h.name, tty=h.name)
            clients[universe] = self.client(sims[universe].path, ["--universe", str(universe)],
                                            h.name, host=h)
        for c in clients.values():
            self.wait_connected(c)

        # The source keeps sending, as a console does.
        scenes = {1: scene(1), 2: scene(2)}
        sending = threading.Event()
        sending.set()

        def keep_sending():
            while sending.is_set():
                for universe in (1, 2):
                    set_dmx(universe, scenes[universe], host=source)
                time.sleep(0.3)  # the console's pace, not a wait
        sender = threading.Thread(target=keep_sending, daemon=True)
        sender.start()
        self.cleanups.append(lambda: (sending.clear(), sender.join(20)))
        for universe, s in sims.items():
            wait_for_frame(s, frame_of(scenes[universe]), 20,
                           "universe %d on its controller" % universe)
        # The first controller's olad goes and comes back while the source
        # moves on to a new scene: that controller shows it, the other one
        # keeps its own.
        receivers[1].kill()
        wait_for(lambda: "lost the connection to olad" in clients[1].err(), 10,
                 "the first client to see its olad go")
        scenes[1] = scene(3)
        receivers[1].start()
        self.wait_connected(clients[1], times=2)
        wait_for_frame(sims[1], frame_of(scenes[1]), 20, "the new scene after olad came back")
        sending.clear()
        sender.join(20)
        self.assertEqual(set(light_frames(sims[1])), {frame_of(scene(1)), frame_of(scene(3))})
        self.assertEqual(set(light_frames(sims[2])), {frame_of(scene(2))})
        for c in clients.values():
            self.assert_clean_exit(c)

    def test_sacn_from_olad_to_the_controller(self):
        if not make_e131_link():
            self.skipTest("no veth pair in this namespace for the E1.31 plugins")
        # OLA sends: the olad on the default port (where OLA's tools go) has
        # its E1.31 output port on universe 1. The client's olad receives
        # E1.31 universe 1 on an input port patched to its universe 1.
        self.olad(name="sacn-sender", e131=True)
        wait_for(lambda: "E1.31" in ola("ola_dev_info"), 10, "the E1.31 device")
        ola("ola_patch", "-d", str(E131_DEVICE), "-p", "0", "-u", "1")
        wait_for(lambda: "patched to universe 1" in ola("ola_dev_info"), 10, "the patch")
        receiver = self.olad(name="sacn-receiver", rpc_port=9011, e131=True,
                             patches=[("11-%d-I-0" % E131_DEVICE, 1)])
        s = self.sim()
        c = self.client(s.path, ["--rpc-port", "9011"])
        self.wait_connected(c)
        scene = [(k * 11 + 3) % 256 for k in range(LIGHTS)]
        send_until_seen(s, 1, scene, "the set sent as sACN")
        with open(receiver.log) as f:
            self.assertIn("Added new E1.31 source", f.read())
        # The receiving olad restarted: sACN gets through again.
        receiver.kill()
        receiver.start()
        self.wait_connected(c, times=2)
        later = [(k * 13 + 5) % 256 for k in range(LIGHTS)]
        send_until_seen(s, 1, later, "sACN after the receiver came back")
        self.assert_clean_exit(c)

    def test_a_port_held_without_a_lock_file_of_its_own_is_said(self):
        # The client holds the port by flock alone where it cannot make its
        # lock file: it says so once, with why, and keeps it in the status
        # line (systemd's too).
        self.olad()
        for tag, kind in (("fifo", "a FIFO at its name"), ("readonly", "a read-only folder"),
                          ("stale", "a stale lock file of another user")):
            with self.subTest(kind):
                locks = os.path.join(self.workdir, "locks-" + tag)
                os.mkdir(locks)
                s = self.sim(tag, tty=tag)
                lock_file = os.path.join(locks, "LCK.." + os.path.relpath(s.pty, "/dev").replace("/", "_"))
                wrap, user = (), None
                if tag == "fifo":
                    os.mkfifo(lock_file)
                    why = "%s is a FIFO, not a lock file" % lock_file
                elif tag == "readonly":
                    # Read-only as ProtectSystem=strict would make it: a file
                    # system mounted so, in the client's own mount namespace.
                    if skipping.in_chroot():
                        self.skipTest(skipping.in_a_chroot(
                            "a mount namespace whose mounts stay its own needs / to be a mount point"))
                    wrap = ["unshare", "--mount", "--", "sh", "-c", 'mount -t tmpfs -o ro none "$0" && exec "$@"', locks]
                    why = "%s refuses writing (Read-only file system)" % locks
                else:
                    # As a service's own user finds it in /run/lock, which is
                    # sticky: another user's file that it may not remove.
                    gone = subprocess.Popen(["true"])
                    gone.wait()
                    with open(lock_file, "w") as f:
                        f.write("%10d\n" % gone.pid)
                    os.chown(lock_file, 12345, 12345)
                    os.chmod(locks, 0o1777)
                    os.chmod(s.pty, 0o666)
                    user = "nobody"
                    why = "%s is a stale lock file of uid 12345 (pid %d has gone) that this user may not " \
                          "remove" % (lock_file, gone.pid)
                notify = NotifySocket(os.path.join(self.workdir, "notify-" + tag))
                os.chmod(notify.path, 0o666)  # for a client of another user too
                self.cleanups.append(notify.close)
                c = self.client(s.path, name=tag, wrap=wrap, user=user,
                                env_extra={"QBX3172_LOCK_DIR": locks, "NOTIFY_SOCKET": notify.path})
                said = "qbx3172-ola: no lock file of its own for COM1 (%s): %s; only flock keeps other " \
                       "programs off the port" % (s.path, why)
                wait_for(lambda: said in c.err(), 20, "the client to say it has no lock file")
                wait_for(lambda: any(a.startswith("STATUS=") and "port COM1 (%s), no lock file," % s.path in a
                                     for a in notify.assignments()), 25, "the status line to say so")
                self.assertEqual(c.err().count("no lock file of its own"), 1, c.err())
                self.assert_clean_exit(c)

    def test_an_olad_that_never_answers_is_dropped_and_connected_to_again(self):
        # It takes the connection and the calls, and answers none.
        server = socket.socket()
        server.bind(("127.0.0.1", 9013))
        server.listen(8)
        taken = []

        def accept():
            while True:
                try:
                    taken.append(server.accept()[0])
                except OSError:
                    return
        threading.Thread(target=accept, daemon=True).start()
        self.cleanups.append(lambda: [conn.close() for conn in taken + [server]])
        s = self.sim()
        c = self.client(s.path, ["--rpc-port", "9013"])
        said = "olad took the connection but has not answered the registration of universe 1 within 5 s; " \
               "connecting again"
        wait_for(lambda: said in c.err(), 20, "the client to give up on the registration")
        wait_for(lambda: len(taken) >= 2, 20, "the client to connect again")
        self.assertEqual(c.err().count("has not answered"), 1, c.err())  # said once, whatever the rounds
        self.assertNotIn("connected to olad", c.out())
        self.assert_clean_exit(c)

    def test_an_olad_that_takes_no_connection_is_given_up_in_time(self):
        # Its backlog full: a connection waits for minutes to be taken.
        server = socket.socket()
        server.bind(("127.0.0.1", 9014))
        server.listen(0)
        fillers = []
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", 9014))
            fillers.append(filler)
        self.cleanups.append(lambda: [sock.close() for sock in fillers + [server]])
        s = self.sim()
        c = self.client(s.path, ["--rpc-port", "9014"])
        wait_for(lambda: "olad is not reachable on port 9014" in c.err(), 20, "the client to give up the connection")
        self.assert_clean_exit(c)

    def test_a_notify_socket_that_nobody_reads_holds_up_nothing(self):
        # systemd's queue full: a notification that would wait is kept or
        # dropped, and the lights go on. The queue takes one datagram (this
        # namespace's own net.unix.max_dgram_qlen); pings come every 100 ms,
        # so it is full long before the last of the sets.
        qlen = "/proc/sys/net/unix/max_dgram_qlen"
        with open(qlen) as f:
            before = f.read()
        with open(qlen, "w") as f:
            f.write("1")
        def restore():
            with open(qlen, "w") as f:
                f.write(before)
        self.cleanups.append(restore)
        self.olad()
        s = self.sim()
        path = os.path.join(self.workdir, "notify-unread")
        unread = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        unread.bind(path)
        self.cleanups.append(unread.close)
        c = self.client(s.path, env_extra={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000"})
        self.wait_connected(c)
        for k in range(1, 31):
            lights = [k] * LIGHTS
            set_dmx(1, lights)
            wait_for_frame(s, frame_of(lights), 10, "set %d while the notify socket is full" % k)
        # Read again: the pings come again, from a sender that is alive.
        unread.setblocking(False)

        def drained_then_pinged():
            try:
                return b"WATCHDOG=1" in unread.recv(4096)
            except BlockingIOError:
                return False
        wait_for(drained_then_pinged, 10, "a ping once the socket is read again")
        self.assert_clean_exit(c)

    def test_a_late_client_shows_the_scene_already_set(self):
        self.olad()
        keeper_sim = self.sim("keeper", tty="keeper")
        keeper = self.client(keeper_sim.path, name="keeper")
        self.wait_connected(keeper)
        scene = [(k * 29 + 7) % 256 for k in range(LIGHTS)]
        self.assertTrue(any(v > 200 for v in scene))
        set_dmx(1, scene)
        wait_for_frame(keeper_sim, frame_of(scene))
        # Started after the scene, with no frame after it: olad has the
        # scene, and the client asks for it once registered. The default
        # levels scale where the keeper's cap.
        late_sim = self.sim("late", tty="late")
        late = self.client(late_sim.path, name="late", levels=None)
        want = frame_of(scaled(scene))
        self.assertNotEqual(want, frame_of(scene))
        wait_for_frame(late_sim, want, 15, "the scene on the late client")
        self.assertEqual(light_frames(late_sim)[0], want)
        self.assertEqual(light_frames(keeper_sim), [frame_of(scene)])
        self.assert_clean_exit(late)
        self.assert_clean_exit(keeper)
        # One line at exit, naming the port the client held.
        out = late.out()
        self.assertEqual(out.count("at exit:"), 1, out)
        self.assertIn("port COM1 (%s)" % late_sim.path, out.split("at exit:")[1])

    def test_a_lost_source_held_or_turned_off(self):
        self.olad()
        sims = {policy: self.sim(policy, tty=policy) for policy in ("hold", "off")}
        clients = {policy: self.client(sims[policy].path, ["--loss-after", "1", "--refresh", "0.4",
                                                           "--on-loss", policy], policy, levels=None)
                   for policy in sims}
        for c in clients.values():
            self.wait_connected(c)
        scene = [(k * 3) % 200 + 1 for k in range(LIGHTS)]
        streamer = subprocess.Popen(["ola_streaming_client", "-u", "1"], stdin=subprocess.PIPE,
                                    text=True, env=plain_env())
        for _ in range(15):
            streamer.stdin.write(universe_frame(scene) + "\n")
            streamer.stdin.flush()
            time.sleep(0.1)  # a source's pace for 1.5 s, then it stops
        marks = {p: (len(c.out()), len(c.err())) for p, c in clients.items()}
        streamer.stdin.close()
        self.assertEqual(streamer.wait(20), 0)
        shown = frame_of(scaled(scene))
        for p, c in clients.items():
            wait_for(lambda: "source lost" in c.err()[marks[p][1]:], 10, "the %s client's loss" % p)
        time.sleep(2.5)  # more than twice the loss time: still said once
        hold, off = sims["hold"].frames(), sims["off"].frames()
        for p, c in clients.items():
            self.assertEqual(c.err()[marks[p][1]:].count("source lost"), 1, c.err())
        # hold: the scene stays, refreshed; off: zeros, refreshed.
        self.assertEqual(hold[-1], shown)
        after_scene = hold[hold.index(shown):]
        self.assertNotIn(ZERO_FRAME, after_scene)
        self.assertGreaterEqual(len(after_scene), 5)
        last_scene = len(off) - 1 - off[::-1].index(shown)
        zeros = off[last_scene + 1:]
        self.assertGreaterEqual(len(zeros), 3, "zeros once, then their refresh")
        self.assertEqual(zeros, [ZERO_FRAME] * len(zeros))
        # The next frame goes out at once, and the source is back, once.
        later = [(k * 7) % 256 for k in range(LIGHTS)]
        set_dmx(1, later)
        for p, c in clients.items():
            wait_for_frame(sims[p], frame_of(scaled(later)), 5, "the next frame, %s" % p)
            wait_for(lambda: "source back" in c.out()[marks[p][0]:], 5, "the source back, %s" % p)
            self.assertEqual(c.out()[marks[p][0]:].count("source back"), 1, c.out())
        for c in clients.values():
            self.assert_clean_exit(c)

    def test_closed_standard_descriptors(self):
        # Started before olad, so that its first fault is written at once.
        for closed in ((1, 2), (0, 1, 2)):
            s = self.sim("sim%d" % len(closed), tty="sim%d" % len(closed))
            c = self.client(s.path, name="closed%d" % len(closed), closed_fds=closed)
            # The case itself: a while without olad, its faults written into
            # the closed descriptors (nothing of the client's can show when).
            time.sleep(1)
            d = self.olad(name="olad%d" % len(closed))
            scene = [40 + len(closed)] * LIGHTS
            send_until_seen(s, 1, scene, "a frame to a client started with %s closed" % (closed,))
            self.assert_clean_exit(c)
            d.stop()

    def test_held_output_stops_neither_the_lights_nor_the_exit(self):
        self.olad()
        s = self.sim()
        # The status line goes to systemd too, each time it is redrawn: what
        # the test can see while the terminal is held.
        notify = NotifySocket(os.path.join(self.workdir, "notify"))
        self.cleanups.append(notify.close)

        def statuses_since(t, words):
            with notify.lock:
                return [m for at, m in notify.messages
                        if at > t and any(a.startswith("STATUS=") and words in a for a in m)]
        master, slave = os.openpty()
        self.cleanups.append(lambda: (os.close(master), os.close(slave)))
        columns = 100
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        shown = []

        def read_terminal():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return
                if not data:
                    return
                shown.append(data.decode(errors="replace"))
        reader = threading.Thread(target=read_terminal, daemon=True)
        reader.start()
        c = self.client(s.path, name="held", tty=slave, env_extra={"NOTIFY_SOCKET": notify.path})
        wait_for(lambda: "connected to olad" in "".join(shown), 20, "the client to register")
        scene = [20] * LIGHTS
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        # The status line is redrawn within the terminal's width, whole
        # fields giving way, the state of olad and the port kept.
        live = "\r\x1b[K"
        wait_for(lambda: "frames in 1" in "".join(shown), 10, "the status line")
        drawn = [d.split("\r")[0] for d in "".join(shown).split(live)[1:]]
        drawn = [d for d in drawn if d.startswith("olad")]
        self.assertTrue(drawn)
        for d in drawn:
            self.assertLess(len(d), columns, d)
            self.assertRegex(d, r"^olad connected, port COM1[ ,]")
        # Ctrl-S: the terminal takes no more output. Then the controller
        # goes and comes back, which the client has to report while held.
        termios.tcflow(slave, termios.TCOOFF)
        held_at = time.monotonic()
        # Two rounds of the status: the line between them went to the held terminal.
        wait_for(lambda: len(statuses_since(held_at, "")) >= 2, 10, "a redraw while held")
        s.kill()
        killed_at = time.monotonic()
        # Lost after its time-outs, or seen gone while nothing was sent.
        wait_for(lambda: statuses_since(killed_at, "port none") or statuses_since(killed_at, ") gone,"), 60,
                 "the client to lose the controller")
        again = self.sim("again")
        later = [30] * LIGHTS
        set_dmx(1, later)
        wait_for_frame(again, frame_of(later), 30, "a frame while the output is held")
        c.proc.terminate()
        self.assertEqual(c.proc.wait(10), 0, "SIGTERM while the output is held")
        termios.tcflow(slave, termios.TCOON)


if __name__ == "__main__":
    enter_namespace()
    skipping.main()
