"""Every program with a unit open gets every hit of its own trigger conditions, inputs read live,
and the driver tells who has a unit open."""
import json
import os
import re
import signal
import time
from pathlib import Path

import pytest

import brevonix
from brevonix import TriggerMode
from conftest import drive, tool

VALUES = [0x01, 0x03, 0x07, 0x0F, 0x1F]


def watch_pa(unit):
    """PA an input with a trigger on every change, set by this process's own connection."""
    unit.directions = 0x01
    unit.set_trigger("PA", TriggerMode.ALT)


@pytest.mark.parametrize("count", [2, 3])
def test_every_opener_in_its_own_process_gets_every_hit(simulated_units, openers, count):
    with brevonix.open(0) as unit:
        watch_pa(unit)
        started = [openers(0, len(VALUES)) for _ in range(count)]
        drive(simulated_units, VALUES, unfetched=1)
        for opener in started:
            hits, sequence, lost = opener.results()
            assert hits == [(0, value) for value in VALUES], f"pid {opener.pid}"
            assert sequence == list(range(1, len(VALUES) + 1)) and lost == 0


def test_two_openers_with_different_conditions_on_one_port_each_get_their_own_hits(
        simulated_units, openers):
    """ALT on PA's low bits in one process, AND of those bits with 0101 in another; the last
    change is a hit of both, so a hit either one should not have shows before it."""
    values = [0x01, 0x05, 0x15, 0x10, 0x25, 0x35, 0x30, 0x05]
    alt_hits = [0x01, 0x05, 0x10, 0x25, 0x30, 0x05]
    and_hits = [0x05, 0x25, 0x05]
    with brevonix.open(0) as unit:  # sets no condition of its own: never flagged
        unit.directions = 0x01
        alt = openers(0, len(alt_hits), condition="PA:ALT:0x0F:0")
        and_ = openers(0, len(and_hits), condition="PA:AND:0x0F:0x05")
        drive(simulated_units, values)
        for opener, expected in ((alt, alt_hits), (and_, and_hits)):
            hits, sequence, lost = opener.results()
            assert hits == [(0, value) for value in expected], f"pid {opener.pid}"
            assert sequence == list(range(1, len(expected) + 1)) and lost == 0
        with pytest.raises(brevonix.BrevonixError):
            unit.read_filter_data("PA")  # nothing flagged for this opener


def condition_owners(simulated_units, port="PA"):
    """The connections with a condition on the port, as the driver shows them: (number, text)."""
    row = next(line for line in simulated_units.show(0).splitlines()
               if line.strip().startswith(port + " "))
    return re.findall(r"#(\d+) (\w+ mask 0x[0-9A-F]{2} data 0x[0-9A-F]{2})", row)


def test_a_forced_reconnect_keeps_the_condition_and_counts_the_loss(simulated_units, openers):
    """The opener's status query stalls past its 300 ms transfer limit: the library replaces the
    connection, sets the condition again on the new one before anything else, and reports the
    hits that may have gone with the old one as a lost record."""
    with brevonix.open(0) as unit:
        unit.directions = 0x01
    opener = openers(0, 2, env={"BREVONIX_TRANSFER_TIMEOUT_MS": "300"})
    [(before, condition)] = condition_owners(simulated_units)
    drive(simulated_units, [0x11])
    simulated_units.control("fault", 0, "stall", "0x97", 1500, 1)  # the next query's reply held
    simulated_units.drive_input(0, "PA", 0x33)  # notified, the opener asks: its hit goes too
    deadline = time.monotonic() + 30
    while not ((owners := condition_owners(simulated_units)) and owners[0][0] != before
               and len(owners) == 1):
        assert time.monotonic() < deadline, f"no new connection with the condition: {owners}"
        time.sleep(0.02)
    assert owners[0][1] == condition == "ALT mask 0xFF data 0x00"
    drive(simulated_units, [0x22])
    hits, sequence, lost = opener.results()
    assert hits == [(0, 0x11), (0, 0x22)]
    assert sequence == [1, 3] and lost == 1, "the possible loss is counted and leaves a gap"


def test_a_late_opener_gets_no_old_hit(simulated_units, openers):
    with brevonix.open(0) as unit:  # this connection never fetches its hits: they stay flagged
        watch_pa(unit)
        early = openers(0, 2)
        drive(simulated_units, [0x11], unfetched=1)
        late = openers(0, 1)
        time.sleep(0.1)  # ten polls of the late opener's event thread
        drive(simulated_units, [0x22], unfetched=1)
        assert late.results()[0] == [(0, 0x22)]
        assert early.results()[0] == [(0, 0x11), (0, 0x22)]
        assert unit.read_filter_data("PA") == 0x22  # flagged here all along, latest value


@pytest.mark.parametrize("interval, count", [(None, None), (1, 1), (5, 20)])
def test_an_input_change_is_read_at_once_by_a_process_that_opens_after_it(
        simulated_units, interval, count):
    """With the filter off the unit follows its pins; with a filter set by a program that keeps
    the unit open, the new opener's opening sequence turns the filter off, which accepts even a
    change the filter (403 ms at 5:20) still held back."""
    with brevonix.open(0) as unit:
        unit.directions = 0x01
        for value in (0x42, 0x5A):
            if interval is not None:  # again: the last opening turned it off
                unit.set_filter(interval, count)
            simulated_units.drive_input(0, "PA", value)
            got = tool("get", 0, "PA", "--json")
            assert got.returncode == 0, got.stderr
            assert json.loads(got.stdout) == {"PA": value}
        assert unit.read_port("PA") == 0x5A


def test_a_new_opener_does_not_freeze_the_inputs_of_the_others(simulated_units, openers):
    with brevonix.open(0) as unit:
        unit.directions = 0x01
        holder = openers(0, 0)  # opens and holds the unit; its opening reset the filter
        for value in (0x10, 0x20):
            simulated_units.drive_input(0, "PA", value)
            assert unit.read_port("PA") == value
        holder.results()


def listed_openers(unit=0):
    listed = tool("list", "--json")
    assert listed.returncode == 0, listed.stderr
    entry = next(e for e in json.loads(listed.stdout) if e["unit"] == unit)
    return entry, listed


@pytest.mark.units(0, 1)
def test_list_and_units_show_each_opener_with_its_pid(simulated_units, openers):
    first, second = openers(0, 0), openers(0, 0)
    other = openers(1, 0)
    with brevonix.open(0):
        expected = {first.pid, second.pid, os.getpid()}
        entry, _ = listed_openers(0)
        assert {o["pid"] for o in entry["openers"]} == expected
        assert all(o["uid"] == os.getuid() for o in entry["openers"])
        for opener in entry["openers"]:
            assert opener["program"] == Path(f"/proc/{opener['pid']}/comm").read_text().strip()
        assert [o["pid"] for o in listed_openers(1)[0]["openers"]] == [other.pid]

        plain = tool("list")
        block = plain.stdout.split("unit 1:")[0]
        for pid in expected:
            assert f"open by pid {pid} " in block, plain.stdout

        units = {u.number: u for u in brevonix.units()}
        assert set(units) == {0, 1}
        assert {o.pid for o in units[0].openers} == expected
        mine = next(o for o in units[0].openers if o.pid == os.getpid())
        assert mine.uid == os.getuid() and mine.program and mine.waiting_ms is None
        assert isinstance(mine.idle_ms, int)
    for opener in (first, second, other):
        opener.results()
    assert listed_openers(0)[0]["openers"] == []
    assert "open by" not in tool("list").stdout


def test_a_stopped_opener_stands_out_by_its_idle_time(simulated_units, openers):
    with brevonix.open(0) as unit:
        unit.directions = 0x01
        running, stopped = openers(0, 0), openers(0, 0)
        for attempt in range(3):
            os.kill(stopped.pid, signal.SIGSTOP)
            try:
                # The unit notifies: an opener asks only when its conditions are hit, so inputs
                # keep changing for the running one to have something to fetch.
                deadline = time.monotonic() + 1.5
                value = 0
                while time.monotonic() < deadline:
                    value ^= 0xFF
                    simulated_units.drive_input(0, "PA", value)
                    time.sleep(0.1)
                idle = {o.pid: o.idle_ms for o in brevonix.units()[0].openers}
                if idle[running.pid] is None or idle[running.pid] >= 1000:
                    # Stopped in the middle of an exchange, holding the unit's mutex: the others
                    # wait for it too (the running one fetches each change, and even on a busy
                    # machine is not a second late). Rare (an exchange takes microseconds).
                    continue
                assert idle[stopped.pid] >= 1400
                plain = tool("list").stdout
                line = next(l for l in plain.splitlines() if f"pid {stopped.pid} " in l)
                assert int(line.split("idle ")[1].split()[0]) >= 1400, line
                break
            finally:
                os.kill(stopped.pid, signal.SIGCONT)
                time.sleep(0.05)
        else:
            pytest.fail("the stopped opener held the unit at every attempt")
        running.results()
        stopped.results()


def test_a_program_stuck_in_an_exchange_shows_how_long_it_has_waited(simulated_units):
    """A bare client sends a command block announcing a data phase and never sends the data."""
    import socket
    namespace = os.environ["BREVONIX_NAMESPACE"]
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as stuck:
        stuck.connect(f"{namespace}/BrevonixDevice0")
        block = bytearray(24)
        block[0:4] = b"BRVC"
        block[8:12] = (16).to_bytes(4, "big")  # 16 bytes to the unit...
        block[14] = 0xFD                      # ...for the echo store
        stuck.send(bytes(block))
        time.sleep(0.4)
        mine = next(o for o in brevonix.units()[0].openers if o.pid == os.getpid())
        assert mine.waiting_ms >= 350 and mine.idle_ms is None
        line = next(l for l in tool("list").stdout.splitlines() if f"pid {os.getpid()} " in l)
        assert int(line.split("exchange waiting ")[1].split()[0]) >= 350, line


@pytest.mark.parametrize("line, opener", [
    ("opener 0 3 4242 1000 - 12 brevonix-modbus",
     brevonix.Opener(4242, 1000, "brevonix-modbus", None, 12)),
    ("opener 0 4 77 0 5210 - my tool v2", brevonix.Opener(77, 0, "my tool v2", 5210, None)),
    ("opener 0 5 0 1000 - 3 -", brevonix.Opener(0, 1000, None, None, 3)),
])
def test_opener_lines_are_read_whole(line, opener):
    from brevonix.driver import parse_openers
    assert parse_openers(f"unit 0 openers 1\n{line}\nunit 2 openers 0\n") == [
        brevonix.UnitOpeners(0, (opener,)), brevonix.UnitOpeners(2, ())]


def test_list_says_when_the_driver_does_not_tell(tmp_path, monkeypatch):
    namespace = tmp_path / "ns"
    namespace.mkdir(mode=0o700)
    (namespace / "BrevonixDevice0").touch()  # a device file nobody serves
    monkeypatch.setenv("BREVONIX_NAMESPACE", str(namespace))
    entry, _ = listed_openers(0)
    assert entry["openers"] is None
    assert "openers unknown" in tool("list").stdout
    with pytest.raises(OSError):
        brevonix.units()


@pytest.mark.skipif(os.geteuid() != 0, reason="gives the namespace to another user and group")
@pytest.mark.parametrize("mode, owner, group, reason", [
    (0o2770, 0, "nogroup", "is the station namespace of group nogroup, and you are not a member "
                           "of it (ask to be added to nogroup, then log in again)"),
    (0o1777, 0, "root", "is writable by others"),
    (0o700, "nobody", "root", "belongs to user {uid}, not to you, and is not a station namespace"),
    (0o770, 0, "root", "is writable by its group without being a station namespace"),
])
def test_units_says_why_a_namespace_is_refused(tmp_path, monkeypatch, mode, owner, group, reason):
    import grp
    import pwd
    namespace = tmp_path / "ns"
    namespace.mkdir()
    uid = pwd.getpwnam(owner).pw_uid if isinstance(owner, str) else owner
    os.chown(namespace, uid, grp.getgrnam(group).gr_gid)
    namespace.chmod(mode)
    monkeypatch.setenv("BREVONIX_NAMESPACE", str(namespace))
    with pytest.raises(PermissionError) as refused:
        brevonix.units()
    assert str(refused.value).startswith(f"the namespace directory {namespace} "
                                         f"{reason.format(uid=uid)}")
