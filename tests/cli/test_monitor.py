"""brevonix monitor as a person sees it: run in a tmux pane, read back with capture-pane."""
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BIN


class Pane:
    """The monitor in a tmux pane of a given size; the shell there reports its exit code and
    the terminal's modes once it ends."""

    def __init__(self, driver, folder, columns, rows, *units, env=None):
        self.socket = folder / "tmux.sock"
        self.pid_file = folder / "monitor.pid"
        monitor = shlex.join([str(BIN / "brevonix"), "monitor", *map(str, units)])
        script = (f"sh -c 'echo $$ > {self.pid_file}; exec {monitor}'; echo EXIT=$?; "
                  "stty -a | tr ' ;' '\\n\\n' | grep -x -e -icanon -e icanon -e -echo -e echo; "
                  "sleep 600")
        settings = {"BREVONIX_NAMESPACE": driver.namespace, "TERM": "xterm", **(env or {})}
        self.tmux("new-session", "-d", "-x", columns, "-y", rows,
                  *[word for name, value in settings.items() for word in ("-e", f"{name}={value}")],
                  script)

    def tmux(self, *words):
        return subprocess.run(["tmux", "-S", str(self.socket), *map(str, words)],
                              capture_output=True, text=True, timeout=10, check=True).stdout

    def text(self):
        return self.tmux("capture-pane", "-p")

    def wait_for(self, pattern, within=30.0):
        deadline = time.monotonic() + within
        while True:
            text = self.text()
            found = re.search(pattern, text, re.M)
            if found:
                return found
            assert time.monotonic() < deadline, f"no {pattern!r} in:\n{text}"
            time.sleep(0.05)

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def pid(self):
        return int(self.pid_file.read_text())

    def close(self):
        subprocess.run(["tmux", "-S", str(self.socket), "kill-server"], capture_output=True)


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "pane"
    path.mkdir()
    return path


@pytest.fixture
def pane_for(driver, folder):
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed (scripts/setup installs it)")
    panes = []

    def start(columns, rows, *units, env=None):
        panes.append(Pane(driver, folder, columns, rows, *units, env=env))
        return panes[-1]
    yield start
    for pane in panes:
        pane.close()


def port_row(driver, unit, port):
    """A port's row of `brevonix-unitsim show`: dir, latch, pins, accepted, time-over, trigger."""
    return next(line.split()[1:] for line in driver.control("show", unit).splitlines()
                if line.strip().startswith(port + " "))


def pins(value):
    return " ".join(str(value >> bit & 1) for bit in range(7, -1, -1))


def ended_and_restored(pane, code):
    """The shell's report once the monitor has gone: its code and the terminal's modes back."""
    text = pane.wait_for(r"^EXIT=\d+\n-?icanon\n-?echo$").string
    assert f"EXIT={code}" in text
    assert re.search(r"^icanon$", text, re.M) and re.search(r"^echo$", text, re.M), text
    assert "brevonix monitor" not in text, "the full-screen view is gone"


@pytest.mark.parametrize("columns, rows", [(100, 30), (60, 12)])
def test_monitor_shows_changes_takes_keys_and_restores(driver, pane_for, columns, rows):
    assert driver.tool("dir", 0, "PA=in").returncode == 0
    before = {port: port_row(driver, 0, port) for port in ("PA", "PC")}
    pane = pane_for(columns, rows, 0, 1)
    pane.wait_for(r"^unit 0 .*openers 1:")

    for hits, value in enumerate((0x5A, 0xA5), start=1):
        driver.control("input", 0, "PA", value)
        pane.wait_for(rf"^  PA   in   {pins(value)}  {value:#04X}\s+{hits}  \d\d:".replace("0X", "0x"))

    pane.keys("Down", "Down", "Left", "Space")  # PC1, an output, toggled
    pane.wait_for(r"^  PC   out  0 0 0 0 0 0 1 0  0x02")
    assert port_row(driver, 0, "PC")[1] == "0x02", "the driver has the new latch"
    pane.keys("w", "8", "1", "Enter")  # PC written as a byte
    pane.wait_for(r"^  PC   out  1 0 0 0 0 0 0 1  0x81")
    assert port_row(driver, 0, "PC")[1] == "0x81"
    pane.wait_for(r"^unit 0 PC1: PC written$")

    pane.keys("Tab")  # what was said of unit 0 goes with it
    pane.wait_for(r"^unit 1 PC1$")

    pane.keys("d")  # the same pin of unit 1: its PC becomes an input
    if rows < 20:  # one unit at a time: the view has moved on to unit 1
        pane.wait_for(r"units 2-2 of 2")
    pane.wait_for(r"unit 1 PC1: PC is now an input")
    assert port_row(driver, 1, "PC")[0] == "in"

    pane.keys("q")
    ended_and_restored(pane, 0)
    assert {port: port_row(driver, 0, port) for port in ("PA", "PC")} == {
        "PA": before["PA"][:2] + ["0xA5", "0xA5"] + before["PA"][4:], "PC": before["PC"]}
    assert port_row(driver, 1, "PC")[0] == "out" and "NON" in port_row(driver, 1, "PC")


def test_monitor_redraws_for_a_new_terminal_size(pane_for):
    pane = pane_for(100, 30, 0, 1)
    pane.wait_for(r"^unit 1 ")
    pane.tmux("resize-window", "-x", 60, "-y", 12)
    pane.wait_for(r"^brevonix monitor \(units 1-1 of 2\)")
    assert not re.search(r"^unit 1 ", pane.text(), re.M)
    pane.keys("Tab")
    pane.wait_for(r"^brevonix monitor \(units 2-2 of 2\)")
    pane.tmux("resize-window", "-x", 100, "-y", 30)  # both fit again: both are drawn
    text = pane.wait_for(r"^unit 0 (.|\n)*^unit 1 ").string
    assert "(units" not in text


@pytest.mark.parametrize("ending", ["SIGINT", "SIGTERM", "SIGHUP", "unplug"])
def test_monitor_restores_terminal_and_unit_however_it_ends(driver, pane_for, ending):
    assert driver.tool("dir", 0, "PA=in").returncode == 0
    pane = pane_for(80, 24, 0)
    pane.wait_for(r"^unit 0 ")
    pane.keys("Down", "Down", "Space")
    pane.wait_for(r"^  PC   out  0 0 0 0 0 0 0 1")
    if ending == "SIGINT":
        pane.keys("C-c")
    elif ending == "unplug":
        driver.control("unplug", 0)
    else:
        signal_number = getattr(signal, ending)
        subprocess.run(["kill", f"-{signal_number}", str(pane.pid())], check=True)
    ended_and_restored(pane, 3 if ending == "unplug" else 0)
    if ending == "unplug":
        assert "unit 0 was pulled out" in pane.text()
        return
    assert port_row(driver, 0, "PC")[1] == "0x00", "the toggled output put back"
    assert "NON" in port_row(driver, 0, "PA"), "the trigger condition put back"


# Another program that writes the port meanwhile keeps its byte; the direction the monitor flipped
# goes back all the same.
@pytest.mark.parametrize("other", [None, "0x33"])
def test_monitor_puts_back_the_latch_of_an_input_it_made_an_output_and_wrote(driver, pane_for,
                                                                              other):
    assert driver.tool("dir", 0, "PA=in").returncode == 0
    before = port_row(driver, 0, "PA")
    pane = pane_for(80, 24, 0)
    pane.wait_for(r"^unit 0 ")
    pane.keys("d")  # PA, the first port, made an output
    pane.wait_for(r"PA is now an output")
    pane.keys("w", "7", "7", "Enter")
    pane.wait_for(r"^  PA   out  0 1 1 1 0 1 1 1  0x77")
    assert port_row(driver, 0, "PA")[1] == "0x77"
    if other:
        assert driver.tool("set", 0, f"PA={other}").returncode == 0
    pane.keys("q")
    ended_and_restored(pane, 0)
    latch = other or before[1]
    assert port_row(driver, 0, "PA")[:2] == ["in", latch], "an input with the latch it had"


# The library's time-out for a call, shortened for the tests on a driver that hangs; long enough
# that the one failing call each unit may cost stands well apart from a call per port.
CALL_TIMEOUT_S = 2.0


@pytest.mark.parametrize("key", [None, "q", "C-c"])
def test_monitor_ends_soon_when_the_driver_stops_answering(driver, pane_for, key):
    for unit in (0, 1):
        assert driver.tool("dir", unit, *(f"{port}=in" for port in "PA PB PC PD PE PF".split())
                           ).returncode == 0
    pane = pane_for(100, 30, 0, 1, env={"BREVONIX_TRANSFER_TIMEOUT_MS": int(CALL_TIMEOUT_S * 1000)})
    pane.wait_for(r"^unit 1 .*openers 1:")
    driver.pause()
    started = time.monotonic()
    if key:
        pane.keys(key)
    pane.wait_for(r"^EXIT=\d+$", within=60)
    took = time.monotonic() - started
    driver.pause(False)
    text = pane.text()
    # Once a unit has failed to answer no further call is made on it, nor is it closed: each
    # unit costs at most the one call that failed (before: a call per port, and two at its close).
    assert took < 5 * CALL_TIMEOUT_S, f"{took:.1f} s to end:\n{text}"
    if key is None:
        assert "EXIT=3" in text and "unit 0 was pulled out or no longer answers" in text, text
    else:
        assert re.search(r"^EXIT=[03]$", text, re.M), text


@pytest.mark.parametrize("ending", ["SIGTERM", "reader gone"])
def test_monitor_prints_a_line_per_change_when_not_on_a_terminal(driver, ending):
    assert driver.tool("dir", 1, "PB=in").returncode == 0
    monitor = driver.start_tool("monitor", 1)
    first = monitor.stdout.readline()
    assert re.search(r"unit 1: PA out 0x00, PB in 0x00, PC out 0x00", first), first
    driver.control("input", 1, "PB", 0x30)
    driver.wait_fetched(1)
    # The event usually comes first (", hit 1"); a poll that reads the pins just before it tells
    # the same change without it.
    assert re.search(r"^\d\d:\d\d:\d\d\.\d{3} unit 1 PB 0x30 \(was 0x00\)(, hit 1)?$",
                     monitor.stdout.readline())
    # A change the poll reads before its event comes is told once: the monitor held past its
    # poll while the input changes.
    monitor.send_signal(signal.SIGSTOP)
    driver.control("input", 1, "PB", 0x31)
    time.sleep(0.7)
    monitor.send_signal(signal.SIGCONT)
    assert re.search(r" unit 1 PB 0x31 \(was 0x30\)(, hit 2)?$", monitor.stdout.readline())
    driver.wait_fetched(1)  # its hit taken before the next change, however late the monitor runs
    driver.control("input", 1, "PB", 0x33)
    # The next line is the next change, not the same one again (no hit when the poll was first).
    assert re.search(r" unit 1 PB 0x33 \(was 0x31\)(, hit 3)?$", monitor.stdout.readline())
    if ending == "SIGTERM":
        monitor.send_signal(signal.SIGTERM)
    else:
        monitor.stdout.close()  # as `| head -2` does once it has its lines
    assert monitor.wait(timeout=10) == 0
    assert monitor.stderr.read() == ""
    assert "NON" in port_row(driver, 1, "PB")
