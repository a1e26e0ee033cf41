"""qbx3172-ola as a service under a real systemd: a Debian guest with
systemd as PID 1, udev and Debian's olad, the project's .debs installed
with dpkg, and QEMU's FTDI adapter on ftdi_sio with the host's simulator at
its far end.

Each class boots a guest of its own (they run side by side); the steps of
a class build on one another, in the order of their names. olad runs in
the guest as Debian runs it, as its own user, with every plugin disabled;
the guest has no network device.
"""
import re
import shlex
import time

import guest_fixture
from guest_fixture import XHCI, SystemdGuestTest, ftdi_adapter, on_simulator, plug_ftdi, unplug
from polling import wait_for
from wire import LIGHTS, frame_of

UNIT = "qbx3172-ola.service"
OPTIONS = "/etc/default/qbx3172-ola"
INSTANCES = "/etc/qbx3172-ola"
LATENCY = "/sys/bus/usb-serial/devices/%s/latency_timer"
# The range that systemd gives dynamic users.
DYNAMIC_UIDS = range(61184, 65520)
DIALOUT = 20
STATUS_BOUND_S = 60


class ServiceTest(SystemdGuestTest):
    """A guest with the FTDI adapter on USB port 1 (unless plugged later),
    its simulator answering."""
    adapter_at_boot = True

    @classmethod
    def guest_devices(cls):
        return XHCI + on_simulator("c0", cls.answering) + (ftdi_adapter("c0") if cls.adapter_at_boot else [])

    def sh(self, script):
        return self.guest.check(script)

    def install(self, *names):
        self.sh("dpkg -i " + " ".join(self.deb(n) for n in names or ("libqbx3172-1", "qbx3172-ola")))

    def show(self, unit, prop):
        return self.sh("systemctl show -p %s --value %s" % (prop, unit)).strip()

    def wait_status(self, unit, pattern, what, bound_s=STATUS_BOUND_S):
        """The unit's status text, once it matches pattern."""
        deadline = time.monotonic() + bound_s
        while True:
            text = self.show(unit, "StatusText")
            if re.search(pattern, text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; status: %r; journal:\n%s" % (
                    what, text, self.journal(unit)))
            time.sleep(0.2)

    def journal(self, unit):
        return self.guest.sh("journalctl -o cat --no-pager -u " + unit)[1]

    def wait_state(self, unit, state, bound_s=STATUS_BOUND_S):
        self.guest.wait_for("test \"$(systemctl show -p ActiveState,SubState --value %s | paste -sd/)\""
                            " = %s" % (unit, state), bound_s, "%s %s" % (unit, state))

    def by_id(self):
        """The adapter's /dev/serial/by-id/ link, once udev has made it."""
        return "/dev/serial/by-id/" + self.guest.wait_for(
            "ls /dev/serial/by-id/ | grep QEMU", 60, "the adapter's by-id link").split()[0]

    def options(self, text, path=OPTIONS):
        self.sh("mkdir -p $(dirname %s) && echo %s >%s" % (
            path, shlex.quote('QBX3172_OLA_OPTIONS="%s"' % text), path))

    def set_dmx(self, values):
        self.sh("ola_set_dmx --universe 1 --dmx " + ",".join(map(str, values)))

    def wait_frame(self, values, what):
        frame = frame_of(values)
        wait_for(lambda: frame in self.answering.frames(), 60, what)

    def main_pid(self, unit=UNIT):
        return int(self.show(unit, "MainPID"))


def scaled(levels):
    """The controller's values for DMX levels, as --levels scale makes them."""
    return [(v * 200 + 127) // 255 for v in levels] + [0] * (LIGHTS - len(levels))


class Service(ServiceTest):
    """Installed by dpkg, it runs as its unit says: ready with its status,
    as its dynamic user in dialout, with its lock file, the adapter in
    low-latency mode while it runs; frames from olad arrive scaled."""
    guest_name = "service"

    def test_1_installed_it_is_enabled_and_started(self):
        self.install()
        self.assertEqual(self.sh("systemctl is-enabled " + UNIT).strip(), "enabled")
        # The options file names no port yet: running, and saying so.
        self.wait_status(UNIT, r"^olad connected, port none", "the status before a port is named")
        self.assertIn("REPLACE-WITH-THE-ADAPTER", self.journal(UNIT))

    def test_2_named_port_ready_as_its_user_with_its_lock(self):
        port = self.by_id()
        tty = self.sh("basename $(readlink -f %s)" % port).strip()
        self.sh("echo 16 >" + LATENCY % tty)
        self.options("--universe 1 --start 1 --port " + port)
        self.sh("systemctl restart " + UNIT)
        self.assertEqual(self.show(UNIT, "ActiveState"), "active")
        # No frame comes before the next case: on a slow guest the source
        # may be lost (after 10 s) by the time the status is read.
        found = r"olad connected, (source lost, )?port COM1 \(%s\), last ok" % re.escape(port)
        self.wait_status(UNIT, "^" + found, "the controller found")
        self.assertRegex(self.sh("systemctl status --no-pager " + UNIT), 'Status: "' + found)
        pid = self.main_pid()
        status = self.sh("cat /proc/%d/status" % pid)
        uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        self.assertIn(uid, DYNAMIC_UIDS)
        self.assertEqual(self.sh("id -nu %d" % uid).strip(), "qbx3172-ola")
        self.assertIn(str(DIALOUT), re.search(r"^Groups:(.*)$", status, re.M).group(1).split())
        self.assertEqual(self.sh("cat /run/lock/LCK..%s" % tty).strip(), str(pid))
        self.assertEqual(self.sh("cat " + LATENCY % tty).strip(), "1")
        type(self).tty = tty

    def test_3_frames_from_olad_arrive_scaled(self):
        levels = [255, 128, 0, 1, 254]
        self.set_dmx(levels)
        self.wait_frame(scaled(levels), "the frame from ola_set_dmx, scaled")
        self.assertEqual(scaled(levels)[:2], [200, 100])

    def test_4_stopped_it_gives_the_latency_back(self):
        self.sh("systemctl stop " + UNIT)
        self.assertEqual(self.show(UNIT, "ActiveState"), "inactive")
        self.assertEqual(self.sh("cat " + LATENCY % self.tty).strip(), "16")
        self.assertEqual(self.guest.sh("test -e /run/lock/LCK.." + self.tty)[0], 1)


    def test_5_an_instance_of_the_template_with_its_own_options(self):
        port = self.by_id()
        self.options("--universe 1 --start 1 --port " + port, INSTANCES + "/front.conf")
        self.sh("systemctl start qbx3172-ola@front")
        self.wait_status("qbx3172-ola@front", r"port COM1 \(%s\), last ok" % re.escape(port),
                         "the instance's controller found")
        levels = [10, 20, 30]
        self.set_dmx(levels)
        self.wait_frame(scaled(levels), "a frame through the instance")
        self.sh("systemctl stop qbx3172-ola@front")
        self.assertEqual(self.show("qbx3172-ola@front", "ActiveState"), "inactive")
        self.assertEqual(self.show(UNIT, "ActiveState"), "inactive")


class Watchdog(ServiceTest):
    """A main process that stops answering is killed and started again
    after WatchdogSec (5 s here, by a drop-in); one whose command line is
    refused (exit 64) is not."""
    guest_name = "watchdog"

    def test_1_a_stopped_process_is_killed_and_started_again(self):
        self.install()
        self.sh("mkdir -p /etc/systemd/system/%s.d && printf '[Service]\\nWatchdogSec=5\\n' "
                ">/etc/systemd/system/%s.d/watchdog.conf && systemctl daemon-reload" % (UNIT, UNIT))
        port = self.by_id()
        type(self).tty = self.sh("basename $(readlink -f %s)" % port).strip()
        self.sh("echo 16 >" + LATENCY % self.tty)
        self.options("--port " + port)
        self.sh("systemctl restart " + UNIT)
        self.wait_status(UNIT, r"port COM1 .*, last ok", "the controller found")
        pid, restarts = self.main_pid(), int(self.show(UNIT, "NRestarts"))
        self.sh("kill -STOP %d" % pid)
        stopped_at = time.monotonic()
        self.guest.wait_for("test \"$(systemctl show -p NRestarts,ActiveState,SubState --value %s | "
                            "paste -sd/)\" = %d/active/running" % (UNIT, restarts + 1), 90,
                            "the service started again")
        took = time.monotonic() - stopped_at
        self.assertGreaterEqual(took, 4, "restarted before the watchdog ran out")
        self.assertNotEqual(self.main_pid(), pid)
        journal = self.sh("journalctl --no-pager -u " + UNIT)
        self.assertIn("Watchdog timeout", journal)
        self.wait_status(UNIT, r"port COM1 .*, last ok", "the controller found again")
        print("watchdog restart %.1f s after SIGSTOP" % took)

    def test_2_killed_it_leaves_the_adapter_in_low_latency(self):
        # The killed process could not give the driver's flags back; the
        # next one takes low latency as the adapter's own setting.
        self.assertEqual(self.sh("cat " + LATENCY % self.tty).strip(), "1")
        self.sh("systemctl stop " + UNIT)
        self.assertEqual(self.sh("cat " + LATENCY % self.tty).strip(), "1")

    def test_3_a_refused_command_line_is_not_started_again(self):
        self.options("--no-such-option")
        self.guest.sh("systemctl restart " + UNIT)
        # Failed, not waiting to be started again ("activating/auto-restart").
        self.wait_state(UNIT, "failed/failed")
        self.assertEqual(self.show(UNIT, "ExecMainStatus"), "64")
        # Counted since the restart by hand.
        self.assertEqual(self.show(UNIT, "NRestarts"), "0")


class Unplug(ServiceTest):
    """The adapter unplugged and plugged back while the service runs: it
    stays up, its status says the port is gone, and it finds the
    controller again through the adapter's by-id link."""
    guest_name = "unplug"

    def replug(self, port, pid, gone):
        """Unplugs the adapter: the status says so (the pattern gone), the
        process is the same; plugs it back: found again."""
        unplug(self.guest, "ser0")
        self.wait_status(UNIT, gone, "the status to say the port is gone")
        self.assertEqual(self.main_pid(), pid, "no crash, no restart")
        self.assertEqual(self.show(UNIT, "NRestarts"), "0")
        plug_ftdi(self.guest)
        self.wait_status(UNIT, r"port COM1 \(%s\), last ok" % re.escape(port), "found again")

    def test_1_unplugged_before_any_frame(self):
        self.install()
        port = self.by_id()
        self.options("--port " + port)
        self.sh("systemctl restart " + UNIT)
        self.wait_status(UNIT, r"port COM1 .*, last ok, frames in 0", "the controller found")
        # No frame has come in, so nothing is sent: only the watch on the
        # held port can see it go.
        self.replug(port, self.main_pid(), r"port COM1 \(%s\) gone" % re.escape(port))
        levels = [60, 70]
        self.set_dmx(levels)
        self.wait_frame(scaled(levels), "the next frame")

    def test_2_unplugged_while_frames_come(self):
        levels = [90, 80]
        self.set_dmx(levels)
        self.wait_frame(scaled(levels), "a frame")
        # Seen gone while nothing is sent, or lost at a refresh's time-outs.
        self.replug(self.by_id(), self.main_pid(), r"port (COM1 .* gone|none)")
        later = [5, 6, 7]
        self.set_dmx(later)
        self.wait_frame(scaled(later), "the next frame")
        self.assertEqual(self.show(UNIT, "ActiveState"), "active")


class LatePlug(ServiceTest):
    """A machine that booted without the adapter: no USB serial driver is
    loaded when the service starts. The adapter plugged in afterwards is
    opened; and where a device filter refuses a port, the reason says so."""
    guest_name = "late-plug"
    adapter_at_boot = False

    def test_1_an_adapter_plugged_after_the_start_is_opened(self):
        self.assertNotIn("ttyUSB", self.sh("cat /proc/devices"), "the driver is loaded already")
        self.install()
        self.options("--port /dev/ttyUSB0")
        self.sh("systemctl restart " + UNIT)
        self.wait_status(UNIT, r"port none", "the service up without its adapter")
        plug_ftdi(self.guest)
        self.wait_status(UNIT, r"port COM1 \(/dev/ttyUSB0\), last ok", "the late adapter opened")
        self.assertIn("ttyUSB", self.sh("cat /proc/devices"))

    def test_2_a_device_filter_is_named_as_the_reason(self):
        dropin = "/etc/systemd/system/%s.d/devices.conf" % UNIT
        # Only /dev/null: the port is refused by the filter, not by its mode.
        self.sh("mkdir -p $(dirname %s) && printf '[Service]\\nDeviceAllow=\\nDeviceAllow=/dev/null rw\\n' "
                ">%s && systemctl daemon-reload && systemctl restart %s" % (dropin, dropin, UNIT))
        self.guest.wait_for("journalctl -o cat --no-pager -u %s | grep -q 'refused by a device filter'"
                            % UNIT, 60, "the reason")
        journal = self.journal(UNIT)
        self.assertIn("DeviceAllow=char-188 rw", journal)
        self.assertNotIn("add yourself to it", journal)
        self.sh("rm %s && systemctl daemon-reload && systemctl restart %s" % (dropin, UNIT))
        self.wait_status(UNIT, r"port COM1 \(/dev/ttyUSB0\), last ok", "opened again")


class Package(ServiceTest):
    """The package's maintainer scripts with the real systemctl and
    deb-systemd-helper: install enables and starts the single unit; an
    upgrade keeps the options, restarts the single unit and the running
    instances of the template, and leaves a disabled single unit so; remove
    stops them all; purge leaves no unit, enable link, dangling link or
    options behind."""
    guest_name = "package"

    def dangling(self):
        return self.sh("find /etc -xtype l | sort")

    def upgrade(self, suffix):
        version = self.sh("dpkg-deb -f %s Version" % self.deb("qbx3172-ola")).strip()
        self.sh("rm -rf /tmp/repack && dpkg-deb -R {deb} /tmp/repack && "
                "sed -i 's/^Version: .*/Version: {v}+{s}/' /tmp/repack/DEBIAN/control && "
                "dpkg-deb --root-owner-group -b /tmp/repack /tmp/next{s}.deb >/dev/null && "
                "dpkg -i --force-confold /tmp/next{s}.deb".format(deb=self.deb("qbx3172-ola"), v=version,
                                                                  s=suffix))
        self.assertEqual(self.sh("dpkg-query -W -f '${Version}' qbx3172-ola"), "%s+%s" % (version, suffix))

    def test_1_install_enables_and_starts_the_single_unit(self):
        type(self).dangling_before = self.dangling()
        self.install()
        self.assertEqual(self.sh("systemctl is-enabled " + UNIT).strip(), "enabled")
        self.wait_state(UNIT, "active/running")

    def test_2_an_upgrade_keeps_the_options_and_restarts_what_runs(self):
        port = self.by_id()
        self.options("--port " + port, INSTANCES + "/front.conf")
        self.sh("systemctl enable --now qbx3172-ola@front && echo '# kept' >>" + OPTIONS)
        self.wait_status("qbx3172-ola@front", r"port COM1 .*, last ok", "the instance's controller found")
        before = self.main_pid(), self.main_pid("qbx3172-ola@front")
        self.upgrade(1)
        for unit, pid in zip((UNIT, "qbx3172-ola@front"), before):
            self.wait_state(unit, "active/running")
            self.assertNotEqual(self.main_pid(unit), pid, unit + " not restarted")
            self.assertEqual(self.sh("systemctl is-enabled " + unit).strip(), "enabled")
        self.assertIn("# kept", self.sh("cat " + OPTIONS))
        self.assertIn(port, self.sh("cat %s/front.conf" % INSTANCES))

    def test_3_an_upgrade_leaves_a_disabled_single_unit_so(self):
        self.sh("systemctl disable --now " + UNIT)
        front = self.main_pid("qbx3172-ola@front")
        self.upgrade(2)
        self.assertEqual(self.guest.sh("systemctl is-enabled " + UNIT)[1].strip(), "disabled")
        self.assertEqual(self.show(UNIT, "ActiveState"), "inactive")
        self.wait_state("qbx3172-ola@front", "active/running")
        self.assertNotEqual(self.main_pid("qbx3172-ola@front"), front)

    def test_4_remove_stops_every_unit(self):
        self.sh("systemctl start " + UNIT)
        self.wait_state(UNIT, "active/running")
        self.sh("dpkg -r qbx3172-ola")
        for unit in (UNIT, "qbx3172-ola@front"):
            self.assertEqual(self.show(unit, "ActiveState"), "inactive", unit)
        self.assertEqual(self.guest.sh("pgrep -x qbx3172-ola")[0], 1, "a client still runs")
        self.assertEqual(self.guest.sh("test -e /usr/bin/qbx3172-ola")[0], 1)
        self.assertIn("# kept", self.sh("cat " + OPTIONS))

    def test_5_purge_leaves_nothing_behind(self):
        self.sh("dpkg -P qbx3172-ola")
        self.assertEqual(self.sh("ls /lib/systemd/system /etc/systemd/system | grep qbx3172 || true"), "")
        self.assertEqual(self.sh("find /etc -name '*qbx3172*'"), "")
        self.assertEqual(self.dangling(), self.dangling_before)
        # systemd knows no such unit any more (list-unit-files exits 1 on none).
        self.assertEqual(self.guest.sh("systemctl list-unit-files --no-legend 'qbx3172*'"), (1, ""))


class Holders(ServiceTest):
    """What the service can know of who holds its port, in its sandbox: a
    holder that ProtectProc=invisible hides from it is named by the pid of
    its lock file; a stale lock file of another user, which the service's
    user may not remove, leaves it holding the port by flock alone, and it
    says so in its journal and its status."""
    guest_name = "holders"

    def test_1_a_holder_hidden_from_the_service_is_named_by_its_pid(self):
        self.install("libqbx3172-1", "qbx3172-tools", "qbx3172-ola")
        port = self.by_id()
        tty = self.sh("basename $(readlink -f %s)" % port).strip()
        holder = int(self.sh("setsid qbx3172-ctl --port %s pattern chase </dev/null >/dev/null 2>&1 & "
                             "echo $!" % port))
        self.guest.wait_for("test \"$(cat /run/lock/LCK..%s)\" -eq %d" % (tty, holder), 60,
                            "the holder's lock file")
        self.options("--port " + port)
        self.sh("systemctl restart " + UNIT)
        self.guest.wait_for("journalctl -o cat --no-pager -u %s | grep -qF 'held by pid %d (a process "
                            "this user cannot see)'" % (UNIT, holder), 60, "the hidden holder named")
        self.sh("kill %d" % holder)
        self.wait_status(UNIT, r"port COM1 \(%s\), last ok" % re.escape(port), "the port free again")

    def test_2_a_stale_lock_file_of_another_user_is_said(self):
        self.sh("systemctl stop " + UNIT)
        port = self.by_id()
        tty = self.sh("basename $(readlink -f %s)" % port).strip()
        self.options("--port " + port)
        # Another user's file, naming a process that has ended: stale, but
        # in /run/lock (sticky) not the service's user's to remove.
        self.sh("printf '%%10d\\n' 4194000 >/run/stale && install -o olad -m 644 /run/stale "
                "/run/lock/LCK..%s" % tty)
        self.sh("systemctl start " + UNIT)
        self.wait_status(UNIT, r"port COM1 \(%s\), no lock file, last ok" % re.escape(port),
                         "the status to say it has no lock file")
        self.assertIn("no lock file of its own for COM1 (%s): " % port, self.journal(UNIT))
        self.assertIn("only flock keeps other programs off the port", self.journal(UNIT))
        self.assertEqual(self.sh("stat -c %%U /run/lock/LCK..%s" % tty).strip(), "olad")


class Journal(ServiceTest):
    """The library's warnings in the journal: one line each, after the
    program's name. The controller answers the probe, then nothing, so that
    the service is inside a set when the adapter goes."""
    guest_name = "journal"

    simulators = {"answering": ("--replies", "R,R", "--then", "silent")}

    def test_a_dead_line_warns_in_one_line_each(self):
        self.install()
        port = self.by_id()
        self.options("--port " + port)
        self.sh("systemctl restart " + UNIT)
        self.wait_status(UNIT, r"port COM1 .*, last ok", "the controller found")
        self.set_dmx([1, 2, 3])
        self.guest.wait_for("journalctl -o cat --no-pager -u %s | grep -q 'a set timed out'" % UNIT, 60,
                            "a set on the wire, unanswered")
        unplug(self.guest, "ser0")
        self.guest.wait_for("journalctl -o cat --no-pager -u %s | grep -q 'WARNING:'" % UNIT, 60,
                            "the library's warnings")
        lines = self.journal(UNIT).splitlines()
        warnings = [l for l in lines if "WARNING:" in l]
        for line in warnings:
            self.assertTrue(line.startswith("qbx3172-ola: Application Error: WARNING:  "), line)
            self.assertRegex(line, r" Port: 1\b", line)
        self.assertNotIn("Port: 1", [l.strip() for l in lines], "a warning's text over several lines")


if __name__ == "__main__":
    guest_fixture.main()
