"""The gateway against the real simulated driver and real Modbus clients."""
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

pytest_plugins = ["brevonix.testing"]

from suite_support import BIN, free_port, memory_kib, wait_listening


class Gateway:
    def __init__(self, *options, env=None, journal=False):
        self.port = free_port()
        # The log goes to a file: a pipe nobody reads would stop the gateway once it is full.
        self.log = tempfile.TemporaryFile(mode="w+")
        if journal:  # as under the service manager: JOURNAL_STREAM names standard output
            stream = os.fstat(self.log.fileno())
            env = dict(env or os.environ, JOURNAL_STREAM=f"{stream.st_dev}:{stream.st_ino}")
        self.process = subprocess.Popen(
            [BIN / "brevonix-modbusd", "--listen", f"127.0.0.1:{self.port}", *map(str, options)],
            stdout=self.log, stderr=subprocess.STDOUT, text=True, env=env)
        wait_listening(self.port, self.process, "the gateway", self.output)

    def client(self):
        from pymodbus.client import ModbusTcpClient
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=10)
        assert client.connect()
        return client

    def resident_kib(self) -> int:
        return memory_kib(self.process.pid)

    def descriptors(self) -> int:
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def wait_no_clients(self, timeout=30.0) -> None:
        """Waits until the gateway holds no client's connection (none established or waiting to
        be closed on its side), so that its descriptors are those it keeps."""
        held = {"01", "08"}  # ESTABLISHED, CLOSE_WAIT

        def clients():
            rows = Path("/proc/net/tcp").read_text().splitlines()[1:]
            return [row for row in rows if row.split()[1].endswith(f":{self.port:04X}")
                    and row.split()[3] in held]
        deadline = time.monotonic() + timeout
        while clients():
            assert time.monotonic() < deadline, f"clients still connected: {clients()}"
            time.sleep(0.02)

    def output(self) -> str:
        """What the gateway has logged so far."""
        self.log.seek(0)
        return self.log.read()

    def stop(self) -> str:
        """Stops the gateway; returns its log."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=15)
        return self.output()


@pytest.fixture
def gateway(simulated_units):
    served = Gateway()
    yield served
    served.stop()
