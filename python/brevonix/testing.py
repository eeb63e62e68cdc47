"""A pytest plugin: simulated units for tests, without hardware or root.

Enable it with one line in a conftest.py (or `-p brevonix.testing`):

    pytest_plugins = ["brevonix.testing"]

Then ask for the `simulated_units` fixture. It starts `brevonix-unitsim serve` on unit 0, or on
the units a marker names (`@pytest.mark.units(0, 2)`), and stops it after the test, whatever
the test's outcome, closing every unit the test left open. All tests of a session share one
temporary namespace, made before the library is first loaded.

`simulated_units_session` serves units once for the whole session instead (unit 0, or those of
`--brevonix-session-units 0,2`); the two kinds do not run at once in one session.

`pytest --brevonix-real-units` runs the same tests against the real units of the system's
namespace: no driver is started and the namespace is left as it is. The fixtures then stand for
the real units; a test that drives inputs or plugs units (the simulator's controls) is skipped.

The driver program is $BREVONIX_UNITSIM, else the installed one, else `brevonix-unitsim` on PATH.
"""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Iterator, List, Optional, Sequence

import pytest

from ._library import installation
from .unit import Port, close_all, port_number

START_TIMEOUT_S = 10.0


def unitsim_program() -> str:
    chosen = os.environ.get("BREVONIX_UNITSIM")
    if chosen:
        return chosen
    installed = installation()
    if installed is not None and (Path(installed.BINDIR) / "brevonix-unitsim").exists():
        return str(Path(installed.BINDIR) / "brevonix-unitsim")
    found = shutil.which("brevonix-unitsim")
    if not found:
        raise RuntimeError("brevonix-unitsim not found: set BREVONIX_UNITSIM")
    return found


class SimulatedUnits:
    """A running simulated driver and helpers to drive its units."""

    def __init__(self, namespace: Path, units: Sequence[int]):
        self.namespace = namespace
        self.units: List[int] = list(units)
        # The driver and its controls run in this namespace, whatever the process's own is.
        self.env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace))
        self._program = unitsim_program()
        self._process: Optional["subprocess.Popen[bytes]"] = subprocess.Popen(
            [self._program, "serve", "--units", ",".join(map(str, self.units))],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + START_TIMEOUT_S
        # The driver answers its control channel once every unit is served.
        while subprocess.run([self._program, "show"], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if self._process.poll() is not None:
                error = self._process.stderr.read().decode() if self._process.stderr else ""
                raise RuntimeError("brevonix-unitsim ended: " + error)
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("brevonix-unitsim did not start")
            time.sleep(0.01)

    def control(self, *words: object) -> str:
        """One request of the driver's command line; returns what it printed."""
        done = subprocess.run([self._program, *map(str, words)], env=self.env,
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"brevonix-unitsim {' '.join(map(str, words))}: {done.stderr}")
        return done.stdout

    def drive_input(self, unit: int, port: Port, value: int) -> None:
        """Sets the input pins of a port of a unit (0 to 255)."""
        self.control("input", unit, port_number(port), value)

    def wait_fetched(self, unit: int, unfetched: int = 0, timeout: float = 30.0) -> None:
        """Waits until every program with the unit open has fetched the trigger hits of the
        inputs driven so far (the driver shows none waiting for the filter or flagged still), so
        that the next change comes as an event of its own however slowly the programs run.
        `unfetched` connections may keep theirs: those of programs that never fetch (a unit
        opened without events)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if _fetched(self.show(unit), unfetched):
                    return
            except RuntimeError:  # a busy driver may turn a control client away: ask again
                pass
            if time.monotonic() > deadline:
                raise TimeoutError(f"unit {unit}: hits not fetched in {timeout} s:\n"
                                   + self.show(unit))
            time.sleep(0.02)

    def plug(self, unit: int) -> None:
        """Plugs in a freshly powered unit."""
        self.control("plug", unit)

    def unplug(self, unit: int) -> None:
        """Pulls a unit out: its device file goes and open connections fail."""
        self.control("unplug", unit)

    def replay(self, unit: int, path: "os.PathLike[str] | str", speed: float = 1.0) -> None:
        """Drives a unit's input pins from a trace `brevonix record` wrote (a Value Change Dump),
        at its recorded times divided by speed; returns when the trace ends. A trace the driver
        refuses raises RuntimeError with its message (the file and line)."""
        done = subprocess.run([self._program, "replay", str(unit), os.fspath(path),
                               "--speed", repr(float(speed))], env=self.env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"brevonix-unitsim replay {unit} {os.fspath(path)}: {done.stderr}")

    def show(self, unit: int) -> str:
        """The unit's state as the driver describes it."""
        return self.control("show", unit)

    def stop(self) -> None:
        """Stops the driver; it removes its device files."""
        if self._process and self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._process and self._process.stderr:
            self._process.stderr.close()
        self._process = None


def _fetched(shown: str, unfetched: int) -> bool:
    """Whether a unit as `show` describes it has no input change waiting for its filter and at
    most `unfetched` connections with trigger hits still flagged."""
    for line in shown.splitlines():
        words = line.split()
        if len(words) >= 5 and words[1] == "in" and words[0][:1] == "P" and words[3] != words[4]:
            return False  # pins not yet accepted through the filter
        if line.strip().startswith("trigger status by connection:"):
            flagged = re.findall(r"#\d+ 0x(?!00)[0-9A-F]{2}", line)
            return len(flagged) <= unfetched
    return True


class RealUnits(SimulatedUnits):
    """The system's real units, standing in for simulated ones under --brevonix-real-units: what
    needs the simulator's controls skips the test."""

    def __init__(self, units: Sequence[int]):  # no driver to start
        self.namespace = Path(os.environ.get("BREVONIX_NAMESPACE", ""))
        self.env = dict(os.environ)
        self.units = list(units)
        self._process = None

    def replay(self, unit: int, path: "os.PathLike[str] | str", speed: float = 1.0) -> None:
        pytest.skip(f"needs simulated units (brevonix-unitsim replay {unit} {os.fspath(path)})")

    def control(self, *words: object) -> str:
        pytest.skip(f"needs simulated units (brevonix-unitsim {' '.join(map(str, words))})")

    def stop(self) -> None:
        pass


REAL_UNITS_OPTION = "--brevonix-real-units"


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("brevonix")
    group.addoption(REAL_UNITS_OPTION, action="store_true",
                    help="run against the real units of the system's namespace instead of "
                         "simulated ones; tests that need the simulator's controls are skipped")
    group.addoption("--brevonix-session-units", default="0",
                    help="the units simulated_units_session serves, e.g. 0,2 (default 0)")


def _real(config: Any) -> bool:
    return bool(config.getoption(REAL_UNITS_OPTION))


def pytest_configure(config: Any) -> None:
    config.addinivalue_line("markers", "units(*numbers): the units simulated_units serves")
    if _real(config):
        return  # the system's namespace, as it is
    # Before any test loads the library: the namespace is where it makes its named mutexes.
    directory = Path(tempfile.mkdtemp(prefix="brevonix-test-"))
    directory.chmod(0o700)
    config._brevonix_namespace = directory
    config._brevonix_previous_namespace = os.environ.get("BREVONIX_NAMESPACE")
    os.environ["BREVONIX_NAMESPACE"] = str(directory)


def pytest_unconfigure(config: Any) -> None:
    directory = getattr(config, "_brevonix_namespace", None)
    if directory is None:
        return
    close_all()
    shutil.rmtree(directory, ignore_errors=True)
    previous = getattr(config, "_brevonix_previous_namespace", None)
    if previous is None:
        os.environ.pop("BREVONIX_NAMESPACE", None)
    else:
        os.environ["BREVONIX_NAMESPACE"] = previous


def _serve(config: Any, units: Sequence[int]) -> SimulatedUnits:
    if _real(config):
        return RealUnits(units)
    return SimulatedUnits(Path(os.environ["BREVONIX_NAMESPACE"]), units)


@pytest.fixture
def simulated_units(request: Any) -> Iterator[SimulatedUnits]:
    """Simulated units for one test (unit 0, or those of @pytest.mark.units(...))."""
    marker = request.node.get_closest_marker("units")
    units = list(marker.args) if marker and marker.args else [0]
    driver = _serve(request.config, units)
    try:
        yield driver
    finally:
        close_all()  # what a failing test left open
        driver.stop()


@pytest.fixture(scope="session")
def simulated_units_session(request: Any) -> Iterator[SimulatedUnits]:
    """Simulated units for the whole session (--brevonix-session-units, default unit 0), started
    once; units left open are closed when the session ends."""
    units = [int(unit) for unit in str(request.config.getoption("--brevonix-session-units"))
             .split(",")]
    driver = _serve(request.config, units)
    try:
        yield driver
    finally:
        close_all()
        driver.stop()
