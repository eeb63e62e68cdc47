"""The brevonix tool against the real simulated driver, each test in a namespace of its own."""
import os
import signal
import subprocess
from pathlib import Path

import pytest

from brevonix.testing import SimulatedUnits

from suite_support import BIN  # noqa: F401 (for the tests)
# The fixture's driver is the one beside the tool unless told otherwise.
os.environ.setdefault("BREVONIX_UNITSIM", str(BIN / "brevonix-unitsim"))


class Driver(SimulatedUnits):
    """brevonix-unitsim serving units in a private namespace, with the tool run beside it."""

    def __init__(self, namespace: Path, units: str):
        super().__init__(namespace, [int(unit) for unit in units.split(",")])

    def control_run(self, *words) -> subprocess.CompletedProcess:
        """The driver's command line, whatever its outcome."""
        return subprocess.run([self._program, *map(str, words)], env=self.env,
                              capture_output=True, text=True, timeout=20)

    def tool(self, *words, timeout=20, env=None) -> subprocess.CompletedProcess:
        return subprocess.run([BIN / "brevonix", *map(str, words)], env=env or self.env,
                              capture_output=True, text=True, timeout=timeout)

    def start_tool(self, *words) -> subprocess.Popen:
        return subprocess.Popen([BIN / "brevonix", *map(str, words)], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def start_watching(self, *words) -> subprocess.Popen:
        """watch or record with --banner, returned once its ready line has come."""
        process = self.start_tool(*words, "--banner")
        line = process.stdout.readline()
        if not line.startswith("ready: "):
            process.kill()
            pytest.fail(f"no ready line but {line!r}: {process.communicate(timeout=10)[1]}")
        return process

    def pause(self, paused=True):
        """Stops the driver (it no longer answers, as a hung one) or lets it go on."""
        self._process.send_signal(signal.SIGSTOP if paused else signal.SIGCONT)

    def kill(self):
        """Ends the driver as a crash would: no clean-up of its files."""
        self._process.kill()
        self._process.wait(timeout=10)


@pytest.fixture
def driver(tmp_path):
    namespace = tmp_path / "ns"
    namespace.mkdir(mode=0o700)
    units = Driver(namespace, "0,1")
    yield units
    units.pause(False)  # a stopped driver would not take its signal to end
    units.stop()
