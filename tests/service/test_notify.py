"""The services' side of sd_notify, seen from the service manager's: a datagram socket named in
NOTIFY_SOCKET receives READY=1 only once the program answers, and WATCHDOG=1 at half of
WATCHDOG_USEC while it runs."""
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

BIN = Path(os.environ.get("BREVONIX_BIN_DIR", "build/bin")).resolve()


@pytest.fixture
def manager(tmp_path):
    """The service manager's notification socket."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify"
    listener.bind(str(path))
    yield listener, str(path)
    listener.close()


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(program, tmp_path, notify_path, watchdog_us=None):
    namespace = tmp_path / "ns"
    namespace.mkdir(mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM")}
    env.update(BREVONIX_NAMESPACE=str(namespace), NOTIFY_SOCKET=notify_path)
    if watchdog_us:
        env["WATCHDOG_USEC"] = str(watchdog_us)
    if program == "brevonix-unitsim":
        args = [BIN / program, "serve", "--units", "0,3"]
        port = None
    else:
        port = free_port()
        args = [BIN / program, "--listen", f"127.0.0.1:{port}"]
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return process, port, env


def answers(program, port, env) -> bool:
    if program == "brevonix-unitsim":
        shown = subprocess.run([BIN / program, "show"], env=env, capture_output=True, text=True)
        # Every unit it was told to serve is served, not only the control channel.
        return shown.returncode == 0 and all(f"unit {n}" in shown.stdout for n in (0, 3))
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def receive(listener, timeout):
    listener.settimeout(timeout)
    try:
        return listener.recv(4096).decode()
    except socket.timeout:
        return None


@pytest.mark.parametrize("program", ["brevonix-unitsim", "brevonix-modbusd"])
def test_ready_only_once_it_answers_and_watchdog_at_half_the_interval(program, manager, tmp_path):
    listener, path = manager
    watchdog_us = 400_000
    process, port, env = start(program, tmp_path, path, watchdog_us)
    try:
        message = receive(listener, 10)
        assert message is not None, process.stderr.read1().decode() if process.poll() is not None else "no READY=1"
        assert message.splitlines()[0] == "READY=1", message
        assert any(line.startswith("STATUS=") for line in message.splitlines())
        # The first notice says it serves: asked at once, without a retry, it answers.
        assert answers(program, port, env)

        pings = []
        until = time.monotonic() + 2.0
        while time.monotonic() < until:
            got = receive(listener, 1)
            assert got is not None, "the watchdog went quiet"
            assert got == "WATCHDOG=1", got
            pings.append(time.monotonic())
        # The first ping may have waited in the socket while the answer was checked: its
        # arrival says nothing of when it was sent, so the gaps start after it.
        gaps = [b - a for a, b in zip(pings[1:], pings[2:])]
        # Every 200 ms: well inside the 400 ms the manager allows, and not a flood.
        assert 6 <= len(pings) <= 14, gaps
        assert max(gaps) < watchdog_us / 1e6, gaps
        assert min(gaps) > 0.1, gaps
    finally:
        process.terminate()
        process.wait(timeout=15)


def test_no_watchdog_pings_unless_the_unit_asks(manager, tmp_path):
    listener, path = manager
    process, port, env = start("brevonix-modbusd", tmp_path, path)
    try:
        assert receive(listener, 10).startswith("READY=1")
        assert receive(listener, 0.5) is None
    finally:
        process.terminate()
        process.wait(timeout=15)

