"""The package against the real library and the real simulated driver."""
import asyncio
import multiprocessing
import os
import subprocess
import sys
import textwrap
import time

import pytest

import brevonix
from brevonix import TriggerMode, Width
from brevonix.errors import ERROR_CLASSES, error_for


def accept_inputs(unit, port="PA"):
    unit.directions = unit.directions | (1 << brevonix.port_number(port))


def test_every_method_on_the_main_path(simulated_units):
    with brevonix.open(0) as unit:
        assert unit.number == 0
        info = unit.info()
        assert (info.vendor, info.device, info.version) == ("BREVONIX", "SIM-DIO6X8", "1.00")
        assert info.buffer_size == 1 << 20 and info.command_block_size == 24
        assert unit.unit_type() == 1 and unit.switch_value() == 0

        unit.directions = 0x03
        assert unit.directions == 0x03
        unit.write_port("pc", 0x81)
        unit.write_port(3, 0x18)
        assert unit.read_port("PC") == 0x81 and unit.read_port("PD") == 0x18
        unit.poke(40, 0x77)
        assert unit.peek(40) == 0x77

        unit.write_buffer(16, bytes(range(32)), Width.LONG)
        assert unit.read_buffer(16, 32, Width.WORD) == bytes(range(32))
        assert unit.echo(b"hello, unit") == b"hello, unit"

        unit.set_default_output("PF", 0xF0)
        unit.set_watchdog(1)
        assert unit.watchdog_status().running
        unit.reset_watchdog()
        unit.set_watchdog(0)
        assert not unit.watchdog_status().running

        accept_inputs(unit)
        unit.set_trigger("PA", TriggerMode.AND, mask=0x0F, data=0x05)
        simulated_units.drive_input(0, "PA", 0xA5)
        assert unit.read_filter_data("PA") == 0xA5  # evaluated at once: the filter is off
    versions = brevonix.version()
    assert versions.library_text == "1.0" and versions.driver_text == "1.0"


OPENING, UNIT_CALL = brevonix.CodeSource.OPENING, brevonix.CodeSource.UNIT_CALL


@pytest.mark.parametrize("code, source, name", [
    (1, UNIT_CALL, "SystemFailure"), (2, OPENING, "DeviceNotFound"),
    (3, OPENING, "DeviceInUse"), (4, UNIT_CALL, "InvalidDevice"),
    (5, UNIT_CALL, "InvalidArgument"), (6, UNIT_CALL, "InvalidPort"),
    (7, UNIT_CALL, "BadDirection"), (8, UNIT_CALL, "DataNotAccord"),
    # From a call on an open unit, 2 and 3 can only be the unit's own status byte.
    (2, UNIT_CALL, "UnitStatusError"), (3, UNIT_CALL, "UnitStatusError"),
    (0x10, UNIT_CALL, "UnitStatusError"), (255, OPENING, "UnitStatusError"),
])
def test_each_code_has_its_class(code, source, name):
    error = error_for(code, 3, "BrvxInPort", source)
    assert type(error).__name__ == name and isinstance(error, brevonix.BrevonixError)
    assert (error.code, error.device) == (code, 3)
    assert str(error).startswith(f"unit 3: BrvxInPort: error {code} (")


@pytest.mark.units(0, 1)
def test_failures_raise_with_the_code_the_library_gives(simulated_units):
    with pytest.raises(brevonix.DeviceNotFound) as missing:
        brevonix.open(7)
    assert missing.value.code == 2 and missing.value.text == "Device not found"
    with pytest.raises(brevonix.InvalidArgument):
        brevonix.open(16)
    with brevonix.open(0) as unit:
        with pytest.raises(brevonix.DeviceInUse):
            brevonix.open(0)
        assert brevonix.open().number == 1  # the first free unit
        with pytest.raises(brevonix.InvalidPort):
            unit.read_port(9)
        with pytest.raises(ValueError):
            unit.read_port("PX")
        with pytest.raises(brevonix.InvalidArgument):
            unit.set_filter(6, 0)
        with pytest.raises(brevonix.InvalidArgument):
            unit.read_filter_data("PB")  # nothing flagged
        unit.directions = 0x01
        with pytest.raises(brevonix.BadDirection) as refused:
            unit.write_port("PA", 1)
        assert refused.value.device == 0
        with pytest.raises(brevonix.UnitStatusError) as status:
            unit.read_buffer((1 << 20) - 2, 4)  # beyond the unit's buffer
        assert status.value.code == 0x10
    with pytest.raises(brevonix.InvalidDevice):
        unit.read_port("PA")  # closed


def test_an_opening_command_the_unit_refuses_raises_its_status_and_frees_the_number(
        simulated_units):
    with brevonix.open(0) as unit:
        unit.directions = 0x01
        with pytest.raises(brevonix.BadDirection):
            unit.write_port("PA", 1)  # the slot's code is 7 from here on
        for _ in range(2):  # the second open leaves the global code as it was
            with pytest.raises(brevonix.DeviceInUse):
                brevonix.open(0)
        assert unit.read_port("PB") == 0, "the open unit stays open"
    simulated_units.control("fault", 0, "status", 0x80, 32, 1)  # the next open command only
    with pytest.raises(brevonix.UnitStatusError) as refused:
        brevonix.open(0)
    assert (refused.value.code, refused.value.device) == (32, 0)
    assert refused.value.code_class is brevonix.CodeClass.UNIT_ERROR
    with brevonix.open(0) as unit:  # closed again by the package, so the number opens
        assert unit.number == 0


def test_events_arrive_in_order_with_gap_free_sequence_numbers(simulated_units):
    with brevonix.open(0, events=True) as unit:
        accept_inputs(unit)
        unit.set_trigger("PA", TriggerMode.ALT)
        received = []
        for value in range(1, 11):
            simulated_units.drive_input(0, "PA", value)
            received.append(next(unit.events(timeout=30)))
        assert [e.sequence for e in received] == list(range(1, 11))
        assert [(e.port, e.data) for e in received] == [(0, v) for v in range(1, 11)]
        assert all(b.timestamp_ns > a.timestamp_ns for a, b in zip(received, received[1:]))
        assert received[-1].lost == 0
        assert list(unit.events(timeout=0.05)) == []  # the iteration ends when nothing comes


def wait_until_an_exchange_waits(simulated_units, unit):
    """Until the driver shows an opener of the unit with an exchange open (stalled, here)."""
    deadline = time.monotonic() + 30
    while not any(line.split()[5] != "-"
                  for line in simulated_units.control("openers", unit).splitlines()
                  if line.startswith("opener ")):
        assert time.monotonic() < deadline, "nobody asked the unit"
        time.sleep(0.01)


def test_changes_merged_before_they_were_fetched_are_counted_lost(simulated_units):
    """The event thread's status query held at the unit while PA changes three more times: the
    unit keeps the latest byte, and the three it overwrote are lost records (a gap before it)."""
    with brevonix.open(0, events=True) as unit:
        accept_inputs(unit)
        unit.set_trigger("PA", TriggerMode.ALT)
        # Held well inside the library's 5 s transfer limit, so that the connection stays.
        simulated_units.control("fault", 0, "stall", 0x97, 3000, 1)
        simulated_units.drive_input(0, "PA", 1)
        wait_until_an_exchange_waits(simulated_units, 0)
        for value in (2, 3, 4):
            simulated_units.drive_input(0, "PA", value)
        received = [next(unit.events(timeout=30))]
        while received[-1].data != 4:
            received.append(next(unit.events(timeout=30)))
        last = received[-1]
        assert len(received) + last.lost == 4 and last.lost >= 1, received
        assert last.sequence == 4, "each lost record leaves its number out"
        assert unit.events_lost == last.lost


def test_events_with_asyncio(simulated_units):
    async def collect(unit, count):
        records = []
        async for record in unit.aevents():
            records.append(record)
            if len(records) == count:
                return records

    with brevonix.open(0, events=True) as unit:
        accept_inputs(unit, "PB")
        unit.set_trigger("PB", TriggerMode.ALT)

        async def drive_and_collect():
            task = asyncio.create_task(collect(unit, 3))
            for value in (0x10, 0x20, 0x30):  # each fetched before the next: an event each
                await asyncio.to_thread(simulated_units.drive_input, 0, "PB", value)
                await asyncio.to_thread(simulated_units.wait_fetched, 0)
            return await asyncio.wait_for(task, 30)

        records = asyncio.run(drive_and_collect())
    assert [(r.sequence, r.port, r.data) for r in records] == [(1, 1, 0x10), (2, 1, 0x20),
                                                               (3, 1, 0x30)]


# Pulled ten times: the driver ends a pulled unit's connections before its device file goes, and
# the program sees that end too; each pull is still one removal record, then one arrival.
@pytest.mark.units(2)
def test_an_unplugged_unit_stays_gone_until_it_is_opened_again(simulated_units):
    for _ in range(10):
        unit = brevonix.open(2, events=True)
        unit.write_port("PB", 0x42)
        simulated_units.unplug(2)
        with pytest.raises(brevonix.UnitGone) as gone:
            unit.read_port("PB")
        assert gone.value.code_class is brevonix.CodeClass.UNIT_GONE
        simulated_units.plug(2)
        changes = []
        for record in unit.events(timeout=30):  # the two notices, however late they come
            if isinstance(record, brevonix.DeviceChange):
                changes.append(record)
                if len(changes) == 2:
                    break
        assert [(c.unit, c.arrived) for c in changes] == [(2, False), (2, True)]
        assert [r for r in unit.events(timeout=0.2) if isinstance(r, brevonix.DeviceChange)] == []
        with pytest.raises(brevonix.InvalidDevice):
            unit.read_port("PB")  # a new unit: the old handle never reaches it
        try:
            unit.close()
        except brevonix.InvalidDevice:
            pass  # the close command cannot reach a unit that has gone
    with brevonix.open(2) as fresh:
        assert fresh.read_port("PB") == 0  # the new unit's own state
        fresh.write_port("PB", 0x24)
        assert fresh.read_port("PB") == 0x24


def read_in_child(results):
    with brevonix.open(0) as unit:
        results.put(unit.read_port("PC"))


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_use_from_a_multiprocessing_child(simulated_units, method):
    with brevonix.open(0) as unit:  # the parent has the unit open while the child uses it
        unit.write_port("PC", 0x3C)
        context = multiprocessing.get_context(method)
        results = context.Queue()
        child = context.Process(target=read_in_child, args=(results,))
        child.start()
        child.join(30)
        assert child.exitcode == 0
        assert results.get(timeout=5) == 0x3C
        assert unit.read_port("PC") == 0x3C


def test_the_fixture_cleans_up_after_a_failing_test(tmp_path):
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["brevonix.testing"]\n')
    (tmp_path / "test_fails.py").write_text(textwrap.dedent('''
        import os, brevonix
        def test_fails(simulated_units):
            open(os.environ["PID_FILE"], "w").write(str(simulated_units._process.pid))
            open(os.environ["NS_FILE"], "w").write(str(simulated_units.namespace))
            unit = brevonix.open(0)
            assert False, "on purpose, with the unit still open"
    '''))
    env = dict(os.environ, PID_FILE=str(tmp_path / "pid"), NS_FILE=str(tmp_path / "ns"))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(tmp_path)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "on purpose" in done.stdout
    pid = int((tmp_path / "pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert not os.path.exists((tmp_path / "ns").read_text())


# Arguments are checked before anything is sent: a wrong type raises TypeError, a number that
# does not fit its C parameter ValueError; nothing wraps onto another unit, port or length.
@pytest.mark.parametrize("call, error", [
    (lambda u: brevonix.open(65536), ValueError),
    (lambda u: brevonix.open(-1), ValueError),
    (lambda u: brevonix.open(65537), ValueError),
    (lambda u: brevonix.open(True), TypeError),
    (lambda u: brevonix.open(0.0), TypeError),
    (lambda u: u.read_port(2**32), ValueError),
    (lambda u: u.read_port(-1), ValueError),
    (lambda u: u.read_port(1.5), TypeError),
    (lambda u: u.read_port(True), TypeError),
    (lambda u: u.write_port(2**32 + 1, 0x77), ValueError),
    (lambda u: u.write_port("PB", 256), ValueError),
    (lambda u: u.write_port("PB", -1), ValueError),
    (lambda u: u.write_port("PB", 1.0), TypeError),
    (lambda u: u.write_port("PB", False), TypeError),
    (lambda u: u.poke(256, 1), ValueError),
    (lambda u: u.poke(40, 0x100), ValueError),
    (lambda u: u.peek(-1), ValueError),
    (lambda u: setattr(u, "directions", 0x100), ValueError),
    (lambda u: setattr(u, "directions", True), TypeError),
    (lambda u: u.read_buffer(0, -1), ValueError),
    (lambda u: u.read_buffer(0, -4, Width.LONG), ValueError),
    (lambda u: u.read_buffer(0, 2**32 + 4), ValueError),
    (lambda u: u.read_buffer(0, 2**32 - 4), ValueError),  # more than the unit's buffer
    (lambda u: u.read_buffer(-4, 4), ValueError),
    (lambda u: u.read_buffer(0, 4, 2**32), ValueError),
    (lambda u: u.read_buffer(0, 4.0), TypeError),
    (lambda u: u.read_echo(-1), ValueError),
    (lambda u: u.read_echo(2**31), ValueError),
    (lambda u: u.write_echo("text"), TypeError),
    (lambda u: u.set_watchdog(256), ValueError),
    (lambda u: u.set_filter(1, 256), ValueError),
    (lambda u: u.set_trigger("PA", 4 + 256), ValueError),
    (lambda u: u.set_trigger("PA", "XOR"), ValueError),
    (lambda u: u.read_port("6"), ValueError),
    (lambda u: u.set_trigger("PA", TriggerMode.ALT, mask=0x1FF), ValueError),
    (lambda u: u.set_default_output("PF", 300), ValueError),
    (lambda u: brevonix.open(0, events=True, queue_capacity=0), ValueError),
])
def test_arguments_that_do_not_fit_are_refused_before_the_call(simulated_units, call, error):
    with brevonix.open(0) as unit:
        unit.directions = 0x00
        for port in range(6):
            unit.write_port(port, 0x11 * (port + 1))
        before = [unit.read_port(port) for port in range(6)]
        with pytest.raises(error):
            call(unit)
        assert [unit.read_port(port) for port in range(6)] == before, "nothing was written"
        assert unit.directions == 0x00
        assert unit.number == 0


@pytest.mark.parametrize("call, error", [
    (lambda u: brevonix.open(16), brevonix.InvalidArgument),
    (lambda u: u.read_port(6), brevonix.InvalidPort),
    (lambda u: u.write_port(2**32 - 1, 0), brevonix.InvalidPort),
    (lambda u: u.read_buffer(0, 3, Width.WORD), brevonix.InvalidArgument),
    (lambda u: u.read_buffer(0, 4, 3), brevonix.InvalidArgument),
    (lambda u: u.set_watchdog(6), brevonix.InvalidArgument),
])
def test_arguments_that_fit_reach_the_librarys_own_checks(simulated_units, call, error):
    with brevonix.open(0) as unit:
        with pytest.raises(error):
            call(unit)


def test_values_take_int_subclasses_and_a_whole_buffer(simulated_units):
    with brevonix.open(0) as unit:
        unit.directions = 0
        unit.write_port(Width.LONG, 0xFF)  # an IntEnum is an int: port 2
        assert unit.read_port("PC") == 0xFF
        size = unit.info().buffer_size
        assert len(unit.read_buffer(0, size, Width.LONG)) == size


def test_reprs_say_what_they_are(simulated_units):
    unit = brevonix.open(0, events=True)
    assert repr(unit) == "<brevonix.Unit 0 open, events>"
    unit.close()
    assert repr(unit) == "<brevonix.Unit 0 closed, events>"
    assert repr(brevonix.Event(1, 0x5A, 3, 100, 0)) == (
        "Event(port=1, data=90, sequence=3, timestamp_ns=100, lost=0)")


# Lifetimes.
def waiting_in_the_queue(thread):
    """Whether a thread is inside the event queue's read (where it waits for a record)."""
    frame = sys._current_frames().get(thread.ident)
    return (frame is not None and frame.f_code.co_name == "read"
            and frame.f_code.co_filename.endswith("events.py"))


def test_closing_a_unit_ends_an_iteration_blocked_in_another_thread(simulated_units):
    import threading
    unit = brevonix.open(0, events=True)
    ended = threading.Event()
    received = []

    def iterate():
        for record in unit.events():
            received.append(record)
        ended.set()

    threads = [threading.Thread(target=iterate) for _ in range(3)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 30
    while not all(waiting_in_the_queue(thread) for thread in threads):
        assert time.monotonic() < deadline, "the iterations did not start"
        time.sleep(0.01)
    unit.close()
    for thread in threads:
        thread.join(30)
        assert not thread.is_alive(), "an iterator still blocks after close()"
    assert ended.is_set() and received == []
    with pytest.raises(brevonix.InvalidDevice):
        unit.events()
    with pytest.raises(brevonix.InvalidDevice):
        unit.aevents()


def test_closing_a_unit_ends_its_async_iteration(simulated_units):
    unit = brevonix.open(0, events=True)

    async def run():
        async def consume():
            return [record async for record in unit.aevents()]

        task = asyncio.create_task(consume())
        await asyncio.sleep(0.1)
        unit.close()
        return await asyncio.wait_for(task, 30)

    assert asyncio.run(run()) == []


def test_a_second_async_iterator_is_refused_and_the_first_gets_every_event(simulated_units):
    with brevonix.open(0, events=True) as unit:
        accept_inputs(unit)
        unit.set_trigger("PA", TriggerMode.ALT)

        async def run():
            first = unit.aevents()
            second = unit.aevents()
            task = asyncio.create_task(first.__anext__())
            await asyncio.sleep(0.05)
            with pytest.raises(RuntimeError, match="another aevents"):
                await second.__anext__()
            await asyncio.to_thread(simulated_units.drive_input, 0, "PA", 0x01)
            got = [await asyncio.wait_for(task, 30)]
            await asyncio.to_thread(simulated_units.drive_input, 0, "PA", 0x03)
            got.append(await asyncio.wait_for(first.__anext__(), 30))
            await first.aclose()
            third = unit.aevents()  # the first has ended: a new one may run
            await asyncio.to_thread(simulated_units.drive_input, 0, "PA", 0x07)
            got.append(await asyncio.wait_for(third.__anext__(), 30))
            return got

        got = asyncio.run(run())
    assert [(e.sequence, e.data) for e in got] == [(1, 0x01), (2, 0x03), (3, 0x07)]


@pytest.mark.units(0, 3)
def test_a_unit_closed_while_unplugged_opens_again_after_the_plug(simulated_units):
    unit = brevonix.open(3)
    simulated_units.unplug(3)
    unit.close()  # the unit has gone: no error
    with pytest.raises(brevonix.DeviceNotFound):
        brevonix.open(3)
    simulated_units.plug(3)
    with brevonix.open(3) as again:
        again.write_port("PB", 0x42)
        assert again.read_port("PB") == 0x42
    with brevonix.open() as first_free:  # unit 0: the abandoned close did not keep 3 busy
        assert first_free.number == 0
