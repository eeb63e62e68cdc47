"""What the pytest suites share: where the built programs are, a free local port, waiting for a
condition or a listening port within a generous bound, and a process's memory as the kernel counts
it. ctest puts this folder on PYTHONPATH."""
import os
import re
import socket
import time
from pathlib import Path

# The folder of the programs under test (ctest sets BREVONIX_BIN_DIR).
BIN = Path(os.environ.get("BREVONIX_BIN_DIR", "build/bin")).resolve()
# The sanitizer the programs under test were built with ("address", "thread"), or "" for none.
# A sanitizer's allocator keeps freed memory in quarantine and adds its own: resident memory then
# measures the sanitizer, not the program.
SANITIZE = os.environ.get("BREVONIX_SANITIZE", "")


def cannot_run_here(reason: str) -> None:
    """A test that needs what this machine lacks (a browser, root, a package): skipped on a
    developer's machine, failed in CI (CI=true), where scripts/setup installs everything and a
    skip would let the test rot unseen."""
    import pytest
    if os.environ.get("CI") == "true":
        pytest.fail(f"cannot run in CI: {reason}")
    pytest.skip(reason)


def free_port() -> int:
    """A TCP port on the loopback interface that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout=30.0, what="the condition", interval=0.02):
    """Calls condition until it is true; fails the test after timeout seconds (a bound that only
    catches a hang). `what` may be a function, asked at the failure (for what is seen then)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(interval)


def accepts_connections(port: int) -> bool:
    """Whether something listens on the loopback port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_listening(port: int, process, what: str, output=lambda: "", timeout=30.0):
    """Waits until process accepts connections on the loopback port; fails with its output when it
    ends first."""
    def listening():
        assert process.poll() is None, output()
        return accepts_connections(port)
    wait_until(listening, timeout, f"{what} to listen on port {port}")


def memory_kib(pid: int, field: str = "VmRSS") -> int:
    """A memory figure of /proc/PID/status in KiB: VmRSS (resident now) or VmHWM (its peak)."""
    status = Path(f"/proc/{pid}/status").read_text()
    found = re.search(rf"^{field}:\s+(\d+) kB", status, re.M)
    assert found, f"no {field} in the status of process {pid}"
    return int(found.group(1))
