"""The tool shares units with other programs, each in a process of its own: it changes only what
it owns, and puts back only what still holds its change."""
import json
import re
import signal

import pytest

PORTS = ["PA", "PB", "PC", "PD", "PE", "PF"]


def shown(driver, unit=0):
    """The unit's direction mask and its input filter (interval, count), as the driver shows
    them."""
    text = driver.control("show", unit)
    directions = int(re.search(r"directions 0x([0-9A-F]{2})", text).group(1), 16)
    interval, count = re.search(r"filter: interval (\d+), count (\d+)", text).groups()
    return directions, (int(interval), int(count))


def drive(driver, values, port="PA"):
    for value in values:
        driver.control("input", 0, port, value)
        driver.wait_fetched(0)  # every opener has fetched its hits: one event per change


def start(driver, folder, command, *words):
    """watch or record of PA, or the monitor printing lines, once it has set the unit up."""
    if command == "monitor":
        process = driver.start_tool("monitor", 0, *words)
        line = process.stdout.readline()  # its first line comes once the unit is set up
        if " unit 0: PA " not in line:
            process.kill()
            pytest.fail(f"no start line but {line!r}: {process.communicate(timeout=10)[1]}")
        return process
    extra = ("--vcd", folder / "pa.vcd") if command == "record" else ()
    return driver.start_watching(command, 0, "PA", *extra, *words)


def stop(process):
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=20)
    assert process.returncode == 0, err
    return out


def wait_for_line(process, text):
    for line in process.stdout:
        if text in line:
            return
    pytest.fail(f"the output ended without {text!r}: {process.communicate(timeout=10)[1]}")


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "files"
    path.mkdir()
    return path


COMMANDS = ["watch", "record", "monitor"]


# The mask when the command starts, another program's change while it runs, the mask at the end:
# watch and record flip PA to an input and back; the monitor flips nothing.
@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("first, change, last", [
    (0x00, "PC=in", 0x04),
    (0x04, "PC=out", 0x00),
])
def test_another_programs_changes_survive_the_end(driver, folder, command, first, change, last):
    assert driver.tool("dir", 0, hex(first)).returncode == 0
    process = start(driver, folder, command)
    assert shown(driver)[1] == (0, 0), "the filter as the opening left it, not one of the tool's"
    assert driver.tool("dir", 0, change).returncode == 0
    if command == "monitor":  # the monitor has read the new mask: it reads it before the ports
        assert driver.tool("set", 0, "PB=0x42").returncode == 0
        wait_for_line(process, "unit 0 PB 0x42")
    assert driver.tool("filter", 0, 2, 3).returncode == 0
    stop(process)
    assert shown(driver) == (last, (2, 3))


# --filter: set for the command's length, and what it found put back only where it still holds.
@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("other, last", [(None, (0, 0)), ((2, 3), (2, 3))])
def test_the_filter_option_sets_it_and_puts_back_only_its_own(driver, folder, command, other,
                                                                last):
    process = start(driver, folder, command, "--filter", "3:2")
    assert shown(driver)[1] == (3, 2)
    if other:
        assert driver.tool("filter", 0, *other).returncode == 0
    stop(process)
    assert shown(driver)[1] == last


def test_list_and_info_leave_a_unit_other_programs_have_open(driver):
    holder = driver.start_watching("watch", 0, "PA")
    assert driver.tool("filter", 0, 2, 3).returncode == 0
    done = {words: driver.tool(*words) for words in
            [("list",), ("list", "--json"), ("info", "0"), ("info", "0", "--json")]}
    assert shown(driver)[1] == (2, 3), "nobody opened unit 0"
    assert all(d.returncode == 0 for d in done.values()), [d.stderr for d in done.values()]
    said = ("not opened: other programs have it open, and opening it would turn their input "
            "filter off (--open opens it all the same)")
    for words in [("list",), ("info", "0")]:
        lines = done[words].stdout.splitlines()
        assert lines[:2] == [f"unit 0: {said}", lines[1]], lines
        assert lines[1].startswith(f"  open by pid {holder.pid} brevonix (uid "), lines
    assert done[("list",)].stdout.splitlines()[2] == "unit 1: BREVONIX SIM-DIO6X8 1.00"
    entries = json.loads(done[("list", "--json")].stdout)
    assert [(e["unit"], e["openable"], [o["pid"] for o in e["openers"]]) for e in entries] == [
        (0, None, [holder.pid]), (1, True, [])]
    info = json.loads(done[("info", "0", "--json")].stdout)
    assert (info["opened"], [o["pid"] for o in info["openers"]]) == (False, [holder.pid])
    assert "vendor" not in info and info["not_opened"] in said

    forced = driver.tool("info", 0, "--open", "--json")
    assert json.loads(forced.stdout)["opened"] is True
    assert shown(driver)[1] == (0, 0), "--open opened it, and the opening turned the filter off"
    stop(holder)
    assert driver.tool("list").stdout.startswith("unit 0: BREVONIX SIM-DIO6X8 1.00\n")


def test_a_list_that_cannot_learn_who_has_units_open_opens_none(driver):
    driver.pause()  # a hung driver: it answers neither its control channel nor the units
    done = driver.tool("list", "--json", timeout=60)
    assert done.returncode == 0, done.stderr
    assert [(e["unit"], e["openable"], e["openers"]) for e in json.loads(done.stdout)] == [
        (0, None, None), (1, None, None)]
    assert "who has it open is unknown" in json.loads(done.stdout)[0]["not_opened"]


def test_watch_prints_only_its_own_ports(driver):
    """Another program's condition on PB: while conditions are the unit's, its hits are flagged
    on the watch's connection too."""
    other = driver.start_watching("trigger", 0, "PB", "ALT", "0xFF", "0")
    watch = driver.start_watching("watch", 0, "PA", "--count", 1, "--format", "{port}={data}")
    drive(driver, ["0x11"], port="PB")
    drive(driver, ["0x22"])
    assert watch.communicate(timeout=20)[0] == "PA=0x22\n"
    assert [line.split()[1:4] for line in stop(other).splitlines()] == [["#1", "PB", "0x11"]]


def test_the_monitor_counts_hits_only_on_its_own_ports(driver):
    """PB made an input with a condition by another program once the monitor watches PA alone:
    its change shows when the monitor reads the ports, as a change, never as a hit."""
    assert driver.tool("dir", 0, "PA=in").returncode == 0
    monitor = start(driver, None, "monitor")
    other = driver.start_watching("trigger", 0, "PB", "ALT", "0xFF", "0")
    drive(driver, ["0x11"], port="PB")
    assert monitor.stdout.readline().endswith(" unit 0 PB 0x11 (was 0x00)\n")
    drive(driver, ["0x22"])
    assert " unit 0 PA 0x22 (was 0x00)" in monitor.stdout.readline()
    stop(monitor)
    stop(other)


# trigger UNIT PORT MODE MASK DATA: the port an input with the condition until the command ends.
@pytest.mark.parametrize("port, condition, values, printed", [
    ("PC", ("AND", "0x0F", "0x05"), ["0x01", "0x15"], "PC=0x15\n"),
    ("PD", ("or", "0x30", "0x30"), ["0x01", "0x11"], "PD=0x11\n"),
    ("PA", ("1", "0x80", "0"), ["0x01", "0x81"], "PA=0x81\n"),
])
def test_trigger_holds_the_unit_and_prints_its_hits(driver, port, condition, values, printed):
    process = driver.start_watching("trigger", 0, port, *condition, "--count", 1,
                                    "--format", "{port}={data}")
    assert shown(driver)[0] == 1 << PORTS.index(port), "the port made an input"
    drive(driver, values, port=port)
    out, err = process.communicate(timeout=20)
    assert (process.returncode, out) == (0, printed), err
    assert shown(driver) == (0x00, (0, 0)), "the direction put back, the filter left alone"
