"""The services' side of sd_notify, seen from the service manager's: a datagram socket named in
NOTIFY_SOCKET receives READY=1 only once the program answers, and WATCHDOG=1 at half of
WATCHDOG_USEC while it runs."""
import os
import socket
import struct
import subprocess

import pytest

from suite_support import BIN, accepts_connections, free_port
SO_TIMESTAMPNS = 35  # Linux: each datagram carries the time it was queued, as SCM_TIMESTAMPNS
# The services with a watchdog; the web server where the build has it and Python can load the
# library (not in sanitizer builds).
WATCHED = ["brevonix-modbusd"] + (["brevonix-web"] if os.environ.get("BREVONIX_NOTIFY_WEB") else [])


@pytest.fixture
def manager(tmp_path):
    """The service manager's notification socket."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify"
    listener.bind(str(path))
    listener.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)  # when each notice was sent
    yield listener, str(path)
    listener.close()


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
    return accepts_connections(port)


def receive(listener, timeout):
    got = receive_stamped(listener, timeout)
    return got and got[0]


def receive_stamped(listener, timeout):
    """(a notice, the time in seconds it was sent), or None when none came within timeout."""
    listener.settimeout(timeout)
    try:
        data, ancillary, _, _ = listener.recvmsg(4096, socket.CMSG_SPACE(16))
    except socket.timeout:
        return None
    sent = next(struct.unpack("qq", raw[:16]) for level, kind, raw in ancillary
                if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS))
    return data.decode(), sent[0] + sent[1] / 1e9


@pytest.mark.parametrize("program", ["brevonix-unitsim", *WATCHED])
def test_ready_only_once_it_answers_and_watchdog_at_half_the_interval(program, manager, tmp_path):
    listener, path = manager
    watchdog_us = 1_000_000
    process, port, env = start(program, tmp_path, path, watchdog_us)
    try:
        message = receive(listener, 30)
        assert message is not None, process.stderr.read1().decode() if process.poll() is not None else "no READY=1"
        assert message.splitlines()[0] == "READY=1", message
        assert any(line.startswith("STATUS=") for line in message.splitlines())
        # The first notice says it serves: asked at once, without a retry, it answers.
        assert answers(program, port, env)

        # Times as the pings were sent, not as this test (perhaps held up) read them.
        pings = []
        while len(pings) < 2 or pings[-1] - pings[0] < 3.0:
            got = receive_stamped(listener, 30)
            assert got is not None, "the watchdog went quiet"
            assert got[0] == "WATCHDOG=1", got
            pings.append(got[1])
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        # Every 500 ms: each inside the 1 s the manager allows (what a busy machine may delay
        # is the half left), and not a flood.
        assert max(gaps) < watchdog_us / 1e6, gaps
        assert min(gaps) > 0.1, gaps
    finally:
        process.terminate()
        process.wait(timeout=15)


@pytest.mark.parametrize("program", WATCHED)
def test_no_watchdog_pings_unless_the_unit_asks(program, manager, tmp_path):
    listener, path = manager
    process, port, env = start(program, tmp_path, path)
    try:
        assert receive(listener, 30).startswith("READY=1")
        assert receive(listener, 0.5) is None
    finally:
        process.terminate()
        process.wait(timeout=15)

