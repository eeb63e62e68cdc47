"""How `brevonix-unitsim replay` reads its trace: in pieces, whatever its size, from a FIFO too,
and with a progress line on a terminal."""
import os
import pty
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import BIN
from suite_support import SANITIZE, memory_kib
from test_record_replay import HEADER, drain_terminal, pins, read_until


def write_trace(path, size):
    """A trace that sets PA0 at once, then toggles PA1 every microsecond, about size bytes long,
    and ends a second after its last change."""
    with open(path, "w") as trace:
        trace.write(HEADER + "#0\n1!\n")
        written, time = 0, 1
        while written < size:
            lines = "".join(f"#{t}\n{t % 2}\"\n" for t in range(time, time + 10000))
            trace.write(lines)
            written, time = written + len(lines), time + 10000
        trace.write(f"#{time + 1000000}\n")


def resident_peak_kib(driver, trace):
    """The replay's peak resident memory once it has checked the whole trace and started to play
    it (PA0 driven), from the kernel's own count for the process (VmHWM)."""
    driver.control("input", 1, "PA", 0)
    replay = subprocess.Popen([BIN / "brevonix-unitsim", "replay", "1", trace, "--loop"],
                              env=driver.env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while pins(driver, 1) & 0x01 == 0:
            assert replay.poll() is None, replay.stderr.read()
            assert time.monotonic() < deadline, "the trace was never played"
            time.sleep(0.02)
        return memory_kib(replay.pid, "VmHWM")
    finally:
        replay.send_signal(signal.SIGTERM)
        replay.communicate(timeout=10)


@pytest.mark.skipif(SANITIZE != "", reason="resident memory under a sanitizer measures its "
                    "allocator's quarantine; the normal build's run of this test holds the bound")
def test_a_large_trace_takes_no_more_memory_than_a_small_one(driver, tmp_path):
    small, large = tmp_path / "small.vcd", tmp_path / "large.vcd"
    write_trace(small, 0)
    write_trace(large, 16 << 20)
    grown = resident_peak_kib(driver, large) - resident_peak_kib(driver, small)
    # Read whole, the 16 MiB trace took over 100 MiB more; in pieces, about a buffer's worth.
    assert grown < 8 << 10, f"{grown} KiB more for a 16 MiB trace"


def test_a_trace_from_a_fifo_is_checked_then_played(driver, tmp_path):
    fifo = tmp_path / "trace.fifo"
    os.mkfifo(fifo)
    text = HEADER + "#0\n1!\n#1000\n0!\n1\"\n#2000\n"
    writer = threading.Thread(target=lambda: fifo.write_text(text))
    writer.start()
    done = driver.control_run("replay", 1, fifo)
    writer.join(timeout=10)
    assert done.returncode == 0, done.stderr
    assert pins(driver, 1) & 0x03 == 0x02


@pytest.mark.parametrize("stderr, quiet", [("terminal", False), ("terminal", True),
                                            ("pipe", False)])
def test_replay_progress_only_on_a_terminal(driver, tmp_path, stderr, quiet):
    trace = tmp_path / "slow.vcd"
    # Three changes over 1.2 s: a few drawings of the line.
    trace.write_text(HEADER + "#0\n0!\n#400000\n1!\n#800000\n0!\n#1200000\n1!\n#1300000\n")
    master, slave = pty.openpty() if stderr == "terminal" else (None, subprocess.PIPE)
    replay = subprocess.Popen(
        [BIN / "brevonix-unitsim", "replay", "1", trace, *(["--quiet"] if quiet else [])],
        env=driver.env, stderr=slave)
    if master is None:
        assert replay.communicate(timeout=20)[1] == b""
        assert replay.returncode == 0
        return
    os.close(slave)
    shown = ""
    if not quiet:
        shown = read_until(master, r"replaying: [1-3] of 4 changes, 0:00:0[01] of 0:00:01")
    assert replay.wait(timeout=20) == 0
    rest = drain_terminal(master)
    if quiet:
        assert rest == b""
    else:
        assert re.search(r"\rreplaying: \d of 4 changes", shown)
        assert (shown.encode() + rest).endswith(b"\r\x1b[K"), "the line goes at the end"


def test_a_trace_changed_after_its_check_is_refused_where_it_is_read_again(driver, tmp_path):
    trace = tmp_path / "changing.vcd"
    trace.write_text(HEADER + "#0\n1!\n#300000\n0!\n#400000\n")
    driver.control("input", 1, "PA", 0)
    replay = subprocess.Popen([BIN / "brevonix-unitsim", "replay", "1", trace, "--loop"],
                              env=driver.env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while pins(driver, 1) & 0x01 == 0:  # the first pass has begun
        assert replay.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    with open(trace, "r+") as same_file:  # the same file, its values made refused
        same_file.write(HEADER + "#0\nx!\n")
    assert replay.wait(timeout=10) == 1
    assert replay.stderr.read() == (f"brevonix-unitsim: {trace}:8: the value 'x' of PA0 is not 0 "
                                    "or 1 (changed since it was checked)\n")
