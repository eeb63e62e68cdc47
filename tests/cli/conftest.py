"""The brevonix tool against the real simulated driver, each test in a namespace of its own."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

BIN = Path(os.environ.get("BREVONIX_BIN_DIR", "build/bin")).resolve()


class Driver:
    """brevonix-unitsim serving units in a private namespace."""

    def __init__(self, namespace: Path, units: str):
        self.env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace))
        self.namespace = namespace
        self.process = subprocess.Popen(
            [BIN / "brevonix-unitsim", "serve", "--units", units],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        control = namespace / "brevonix-unitsim.control"
        deadline = time.monotonic() + 10
        while not control.exists():
            assert self.process.poll() is None, "the simulated driver ended"
            assert time.monotonic() < deadline, "the simulated driver did not start"
            time.sleep(0.02)

    def control(self, *words) -> str:
        done = subprocess.run([BIN / "brevonix-unitsim", *map(str, words)], env=self.env,
                              capture_output=True, text=True, timeout=20)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def control_run(self, *words) -> subprocess.CompletedProcess:
        """The driver's command line, whatever its outcome."""
        return subprocess.run([BIN / "brevonix-unitsim", *map(str, words)], env=self.env,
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

    def kill(self):
        """Ends the driver as a crash would: no clean-up of its files."""
        self.process.kill()
        self.process.wait(timeout=10)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)


@pytest.fixture
def driver(tmp_path):
    namespace = tmp_path / "ns"
    namespace.mkdir(mode=0o700)
    units = Driver(namespace, "0,1")
    yield units
    units.stop()
