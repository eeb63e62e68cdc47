"""Several programs on one unit at once, each a process of its own, against the real simulated
driver: Python openers, the brevonix tool and the Modbus gateway."""
import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path

import pytest

pytest_plugins = ["brevonix.testing"]

from suite_support import BIN, free_port, wait_listening

HERE = Path(__file__).parent


class Lines:
    """A process's output lines as they come, read by a thread of their own."""

    def __init__(self, process: subprocess.Popen):
        self.process = process
        self._lines: "queue.Queue" = queue.Queue()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def next(self, timeout: float = 30) -> str:
        """The next line, failing the test when none comes in time or the output ends."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output from pid {self.process.pid} within {timeout} s")
        assert line is not None, f"pid {self.process.pid} ended: {self.process.stderr.read()}"
        return line

    def rest(self, timeout: float = 20) -> list:
        """The remaining lines, up to the end of the output."""
        lines = []
        while (line := self._lines.get(timeout=timeout)) is not None:
            lines.append(line)
        return lines


class EventOpener:
    """event_opener.py in a process of its own: opens the unit with events, sets its own trigger
    condition ("PORT:MODE:MASK:DATA") and reports each hit."""

    def __init__(self, unit: int, hits: int, quiet: float = 30.0,
                 condition: str = "PA:ALT:255:0", env=None):
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "event_opener.py"), str(unit), str(hits), str(quiet),
             condition], env=dict(os.environ, **(env or {})),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.process)
        line = self.lines.next()
        assert line == "ready", line

    @property
    def pid(self) -> int:
        return self.process.pid

    def results(self, timeout: float = 20):
        """(hits as (port, data) in arrival order, their sequence numbers, records lost)."""
        try:  # ends an opener that holds the unit; one that counts hits ends by itself
            self.process.stdin.write("\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        records = [json.loads(line) for line in self.lines.rest(timeout)]
        assert self.process.wait(timeout=timeout) == 0, self.process.stderr.read()
        hits = [r for r in records if "port" in r]
        return ([(h["port"], h["data"]) for h in hits], [h["sequence"] for h in hits],
                records[-1]["lost"])

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def openers():
    """Starts EventOpener processes; kills those a failing test left running."""
    started = []

    def start(unit: int, hits: int, quiet: float = 30.0,
              condition: str = "PA:ALT:255:0", env=None) -> EventOpener:
        opener = EventOpener(unit, hits, quiet, condition, env)
        started.append(opener)
        return opener

    yield start
    for opener in started:
        opener.stop()


def tool(*words, timeout: float = 20) -> subprocess.CompletedProcess:
    return subprocess.run([BIN / "brevonix", *map(str, words)], capture_output=True, text=True,
                          timeout=timeout)


def drive(simulated_units, values, unit=0, port="PA", unfetched=0):
    """Input changes, each fetched by every opener before the next: one hit each. `unfetched`:
    the openers that never fetch theirs (a unit opened without events)."""
    for value in values:
        simulated_units.drive_input(unit, port, value)
        simulated_units.wait_fetched(unit, unfetched)


@pytest.fixture
def gateway_port(simulated_units):
    """brevonix-modbusd serving the units on a free local port; its port number."""
    port = free_port()
    process = subprocess.Popen([BIN / "brevonix-modbusd", "--listen", f"127.0.0.1:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wait_listening(port, process, "the gateway", process.stdout.read)
    yield port
    process.terminate()
    process.communicate(timeout=15)
