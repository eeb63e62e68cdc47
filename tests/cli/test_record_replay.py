"""brevonix record's progress line, and traces replayed into simulated units."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

import pytest

from conftest import BIN

HEADER = """$timescale 1 us $end
$scope module unit0 $end
$var wire 1 ! PA0 $end
$var wire 1 " PA1 $end
$upscope $end
$enddefinitions $end
"""


def changes(path):
    """The value changes after the start, as (time in us, signal id, value)."""
    found, time_us, started = [], 0, False
    for word in path.read_text().split("$enddefinitions")[1].split():
        if re.fullmatch(r"#\d+", word):
            time_us = int(word[1:])
            started = started or time_us > 0
        elif started and word[0] in "01":
            found.append((time_us, word[1:], word[0]))
    return found


def pins(driver, unit, port="PA"):
    row = next(line.split() for line in driver.control("show", unit).splitlines()
               if line.strip().startswith(port + " "))
    return int(row[3], 16)


def set_inputs(driver, unit):
    assert driver.tool("dir", unit, "PA=in", "PB=in").returncode == 0


# How closely a replay keeps its trace's times is measured by `scripts/bench`: here each change
# must come in its order, with its value, and not before its time (a loaded machine only makes
# it later). The changes are far enough apart that the copy's event thread, polling every 10 ms,
# tells each apart at speed 2 even when held up for a while.
@pytest.mark.parametrize("speed", [1, 2])
def test_a_replayed_trace_records_as_the_same_changes(driver, tmp_path, speed):
    for unit in (0, 1):
        set_inputs(driver, unit)
    bench, copy = tmp_path / "bench.vcd", tmp_path / "copy.vcd"
    script = [("PA", 0x01, 0.2), ("PB", 0x80, 0.2), ("PA", 0x03, 0.2), ("PA", 0x02, 0.3),
              ("PB", 0x00, 0.2), ("PA", 0xF0, 0.1)]
    record = driver.start_watching("record", 0, "PA", "PB", "--vcd", bench)
    for port, value, pause in script:
        driver.control("input", 0, port, value)
        driver.wait_fetched(0)
        time.sleep(pause)
    record.send_signal(signal.SIGINT)
    assert record.wait(timeout=30) == 0

    record = driver.start_watching("record", 1, "PA", "PB", "--vcd", copy)
    done = driver.control_run("replay", 1, bench, "--speed", speed)
    record.send_signal(signal.SIGINT)
    assert record.wait(timeout=30) == 0
    assert done.returncode == 0, done.stderr

    recorded, replayed = changes(bench), changes(copy)
    assert len(recorded) == 10  # the pins that changed, in the script's order
    assert [c[1:] for c in replayed] == [c[1:] for c in recorded]
    # The copy's recording started before the replay, which drives each change at its time
    # from the trace's start divided by the speed: never earlier (1 us for rounding).
    for (t0, _, _), (t1, _, _) in zip(recorded, replayed):
        assert t1 >= t0 / speed - 1, (recorded, replayed)


def test_the_speed_divides_the_trace_times(driver, tmp_path):
    """A trace of 100 s at speed 100 lasts one second: not less, and far from the 100 s it would
    take if the speed were not applied (the bound only catches that)."""
    set_inputs(driver, 1)
    trace = tmp_path / "long.vcd"
    trace.write_text(GOOD_START + "#50000000\n0!\n#100000000\n0\"\n")
    started = time.monotonic()
    done = driver.control_run("replay", 1, trace, "--speed", 100)
    took = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    assert 1.0 <= took < 50, took
    assert pins(driver, 1) == 0x00


def test_a_looped_replay_repeats_until_a_signal(driver, tmp_path):
    set_inputs(driver, 1)
    trace = tmp_path / "blink.vcd"
    trace.write_text(HEADER + "#0\n0!\n0\"\n#200000\n1!\n#400000\n0!\n")
    # The recording ends by itself after six changes: three passes of the trace at least.
    record = driver.start_watching("record", 1, "PA", "--vcd", tmp_path / "seen.vcd",
                                   "--count", 6)
    replay = subprocess.Popen([BIN / "brevonix-unitsim", "replay", "1", trace, "--loop"],
                              env=driver.env, stderr=subprocess.PIPE, text=True)
    assert record.wait(timeout=60) == 0
    assert replay.poll() is None, "still looping"
    replay.send_signal(signal.SIGTERM)
    assert replay.wait(timeout=30) == 0, replay.stderr.read()
    values = [value for _, _, value in changes(tmp_path / "seen.vcd")]
    assert values == ["1", "0"] * 3, values


GOOD_START = HEADER + "#0\n1!\n1\"\n"  # refused later: PA must stay as it was


@pytest.mark.parametrize("text, line, message", [
    (HEADER.replace("$enddefinitions $end\n", ""), 5, r"no \$enddefinitions"),
    ("", 1, r"no \$enddefinitions"),
    (HEADER.replace("wire 1 !", "wire 8 !"), 3, r"'PA0' is 8 bits wide"),
    (HEADER.replace("PA1", "clk"), 4, r"unknown signal 'clk'"),
    (HEADER.replace("PA1", "PA0"), 4, r"PA0 is declared twice"),
    (HEADER.replace("1 us", "3 us"), 1, r"timescale '3us'"),
    (GOOD_START + "#20\n0!\n#10\n1!\n", 12, r"time goes backwards \(#10 after #20\)"),
    (GOOD_START + "#20\nx!\n", 11, r"the value 'x' of PA0 is not 0 or 1"),
    (GOOD_START + "#20\nz\"\n", 11, r"the value 'z' of PA1 is not 0 or 1"),
    (GOOD_START + "#20\nb0101 !\n", 11, r"vector or real value 'b0101'"),
    (GOOD_START + "#20\n1%\n", 11, r"unknown identifier '%'"),
    (HEADER.replace("wire 1 !", "real 1 !"), 3, r"'PA0' is of type 'real'"),
    (HEADER.replace("$scope", "$timescale 1 ns $end\n$scope"), 2, r"a second \$timescale"),
    ("{\"not\": \"a dump\"}\n", 1, r"'\{\"not\":' where a declaration should be"),
])
def test_a_malformed_or_foreign_trace_is_refused_before_driving(driver, tmp_path, text, line,
                                                                message):
    trace = tmp_path / "bad.vcd"
    trace.write_text(text)
    done = driver.control_run("replay", 1, trace)
    assert done.returncode == 2
    assert re.fullmatch(rf"brevonix-unitsim: {re.escape(str(trace))}:{line}: {message}.*\n",
                        done.stderr), done.stderr
    assert pins(driver, 1) == 0, "nothing was driven"


@pytest.mark.parametrize("text", [
    # One token a line, comments between sections and changes, a coarser time scale.
    "\n".join(HEADER.replace("1 us", "10 ms").split()) +
    "\n$comment made by hand $end\n#0 $dumpvars 0! 0\" $end #1 1! $comment on $end #2 1\" #3\n",
    # No time scale (nanoseconds), a reg, no scope, no start values.
    "$var reg 1 a PA0 $end $var reg 1 b PA1 $end $enddefinitions $end #1000 1a #2000 1b\n",
])
def test_variants_of_a_dump_are_accepted(driver, tmp_path, text):
    trace = tmp_path / "variant.vcd"
    trace.write_text(text)
    done = driver.control_run("replay", 1, trace)
    assert done.returncode == 0, done.stderr
    assert pins(driver, 1) == 0x03


def test_pins_without_a_value_in_the_trace_keep_theirs(driver, tmp_path):
    driver.control("input", 1, "PA", 0xF0)
    driver.control("input", 1, "PB", 0x5A)
    trace = tmp_path / "two_pins.vcd"
    trace.write_text(GOOD_START + "#20\n0!\n")  # PA0 and PA1 only
    assert driver.control_run("replay", 1, trace).returncode == 0
    assert (pins(driver, 1), pins(driver, 1, "PB")) == (0xF2, 0x5A)
    driver.control("input", 1, "PA", 0x0F)
    assert driver.control_run("replay", 1, trace, "--ports", "PB").returncode == 0
    assert pins(driver, 1) == 0x0F, "--ports PB leaves PA alone"


@pytest.mark.parametrize("words, message", [
    (["--speed", "nan"], "bad speed 'nan'"),
    (["--speed", "0"], "bad speed '0'"),
    (["--ports", "PG"], "'PG' is not a port"),
    (["--loop"], "too short to loop"),
])
def test_replay_refuses_what_it_cannot_play(driver, tmp_path, words, message):
    trace = tmp_path / "short.vcd"
    trace.write_text(GOOD_START + "#1\n0!\n")
    done = driver.control_run("replay", 1, trace, *words)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert pins(driver, 1) == 0, "nothing was driven"


def test_an_oversized_trace_is_refused(driver, tmp_path):
    trace = tmp_path / "huge.vcd"
    with open(trace, "wb") as sparse:
        sparse.truncate((64 << 20) + 1)
    done = driver.control_run("replay", 1, trace)
    assert (done.returncode, done.stderr) == (
        2, f"brevonix-unitsim: {trace}: over 64 MiB; traces of up to that size are replayed\n")


def test_a_replay_that_falls_behind_still_stops_on_a_signal(driver, tmp_path):
    trace = tmp_path / "fast.vcd"
    steps = "".join(f"#{t}\n{t % 2}!\n" for t in range(1, 20001))  # a change every microsecond
    trace.write_text(GOOD_START + steps)
    replay = subprocess.Popen([BIN / "brevonix-unitsim", "replay", "1", trace],
                              env=driver.env, stderr=subprocess.PIPE, text=True)
    said = replay.stderr.readline()  # said once it is 100 ms behind, with most changes to go
    assert "ms behind the trace's times" in said, said
    replay.send_signal(signal.SIGTERM)
    assert replay.wait(timeout=30) == 1, "stopped long before its 20000 changes were driven"
    said += replay.stderr.read()
    assert "stopped by a signal" in said, said


def test_a_missing_trace_or_unplugged_unit_is_said(driver, tmp_path):
    done = driver.control_run("replay", 1, tmp_path / "none.vcd")
    assert (done.returncode, done.stderr) == (
        2, f"brevonix-unitsim: {tmp_path / 'none.vcd'}: cannot be read\n")
    trace = tmp_path / "ok.vcd"
    trace.write_text(GOOD_START)
    driver.control("unplug", 1)
    done = driver.control_run("replay", 1, trace)
    assert (done.returncode, done.stderr) == (
        1, "brevonix-unitsim: replay into unit 1: unit 1 is not plugged\n")


def read_until(fd, pattern, within=30.0):
    """Reads a pseudo-terminal until the text so far matches."""
    text, deadline = "", time.monotonic() + within
    while not re.search(pattern, text):
        left = deadline - time.monotonic()
        assert left > 0, f"no {pattern!r} in {text!r}"
        if select.select([fd], [], [], left)[0]:
            text += os.read(fd, 4096).decode()
    return text


def drain_terminal(master):
    """Reads what is left on a pseudo-terminal's master side, then closes it."""
    rest = b""
    while select.select([master], [], [], 0.2)[0]:
        try:
            rest += os.read(master, 4096)
        except OSError:  # the terminal's only writer has gone
            break
    os.close(master)
    return rest


@pytest.mark.parametrize("stderr, quiet", [("terminal", False), ("terminal", True),
                                            ("pipe", False)])
def test_record_progress_only_on_a_terminal(driver, tmp_path, stderr, quiet):
    set_inputs(driver, 0)
    master, slave = pty.openpty() if stderr == "terminal" else (None, subprocess.PIPE)
    words = ["record", "0", "PA", "--vcd", str(tmp_path / "p.vcd"), "--banner"]
    record = subprocess.Popen([BIN / "brevonix", *words, *(["--quiet"] if quiet else [])],
                              env=driver.env, stdout=subprocess.PIPE, stderr=slave, text=True)
    assert record.stdout.readline().startswith("ready: ")
    shown = ""
    if master is not None:
        os.close(slave)
    if stderr == "terminal" and not quiet:
        shown = read_until(master, r"recording: 0 events, 0:00:\d\d elapsed, \d+ B")
    for value in (1, 3, 7):
        driver.control("input", 0, "PA", value)
        driver.wait_fetched(0)
    if shown:
        shown += read_until(master, r"recording: 3 events, 0:00:\d\d elapsed, (\d+) B")
        sizes = [int(size) for size in re.findall(r"elapsed, (\d+) B", shown)]
        assert sizes[-1] > sizes[0], "the size grows with the events"
    record.send_signal(signal.SIGINT)
    out, err = record.communicate(timeout=10)
    assert out.startswith("recorded 3 events")
    if master is not None:
        rest = drain_terminal(master)
        assert rest.endswith(b"\r\x1b[K") if shown else rest == b"", rest
    else:
        assert err == ""


@pytest.mark.parametrize("ending", ["unplug", "hang"])
def test_record_progress_fits_a_narrow_terminal_and_makes_way_for_messages(driver, tmp_path,
                                                                           ending):
    set_inputs(driver, 0)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
    record = subprocess.Popen(
        [BIN / "brevonix", "record", "0", "PA", "--vcd", str(tmp_path / "n.vcd")],
        env={**driver.env, "BREVONIX_TRANSFER_TIMEOUT_MS": "500"}, stdout=subprocess.PIPE,
        stderr=slave, text=True)
    os.close(slave)
    shown = read_until(master, r"recording: (.|\n)*\rrecording: ")
    if ending == "unplug":
        driver.control("unplug", 0)
        message = "brevonix: unit 0 was pulled out or its driver stopped\r\n"
    else:
        driver.pause()
        message = "brevonix: unit 0 no longer answers"
    shown += read_until(master, re.escape(message))
    assert record.wait(timeout=30) == 3
    driver.pause(False)
    os.close(master)
    # Every drawing of the line is cut short of the terminal's last column, and the message
    # starts on a line of its own.
    drawings = re.findall(r"\r([^\r]*?)\x1b\[K", shown)
    assert drawings and all(len(line) < 30 for line in drawings), drawings
    assert any(line.startswith("recording: 0 events, 0:00:") for line in drawings), drawings
    assert "\r\x1b[K" + message in shown, repr(shown)
