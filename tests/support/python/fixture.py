"""A test with a folder of its own and what it starts there: simulators and
hosts. At the end, on every path, those still running are ended and the
folder is removed."""
import shutil
import tempfile
import unittest

from host import HostProcess
from simulator import Simulator


class SimulatorTest(unittest.TestCase):
    folder_prefix = "qbx3172-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.sims = []
        self.hosts = []
        # Cleanups run even when setUp of a subclass fails after this point.
        self.addCleanup(self._end_all)

    def _end_all(self):
        for host in self.hosts:
            host.end()
        for sim in self.sims:
            if sim.running():
                sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_sim(self, name, args, link=None):
        sim = Simulator(self.dir, name, args, link)
        self.sims.append(sim)
        return sim

    def start_host(self, ports, fn):
        """fn(Host()) in a child process of its own; see HostProcess."""
        host = HostProcess(self.dir, ports, fn)
        self.hosts.append(host)
        return host

    def run_host(self, ports, fn, timeout=60):
        host = self.start_host(ports, fn)
        return host.result(timeout), host.stderr
