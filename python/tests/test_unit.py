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


@pytest.mark.parametrize("code, name", [
    (1, "SystemFailure"), (2, "DeviceNotFound"), (3, "DeviceInUse"), (4, "InvalidDevice"),
    (5, "InvalidArgument"), (6, "InvalidPort"), (7, "BadDirection"), (8, "DataNotAccord"),
    (0x10, "UnitStatusError"), (255, "UnitStatusError"),
])
def test_each_code_has_its_class(code, name):
    error = error_for(code, 3, "BrvxInPort")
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


def test_events_arrive_in_order_with_gap_free_sequence_numbers(simulated_units):
    with brevonix.open(0, events=True) as unit:
        accept_inputs(unit)
        unit.set_trigger("PA", TriggerMode.ALT)
        received = []
        for value in range(1, 11):
            simulated_units.drive_input(0, "PA", value)
            received.append(next(unit.events(timeout=2)))
        assert [e.sequence for e in received] == list(range(1, 11))
        assert [(e.port, e.data) for e in received] == [(0, v) for v in range(1, 11)]
        assert all(b.timestamp_ns > a.timestamp_ns for a, b in zip(received, received[1:]))
        assert received[-1].lost == 0
        assert list(unit.events(timeout=0.05)) == []  # the iteration ends when nothing comes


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
            for value in (0x10, 0x20, 0x30):
                await asyncio.sleep(0.05)
                await asyncio.to_thread(simulated_units.drive_input, 0, "PB", value)
            return await asyncio.wait_for(task, 5)

        records = asyncio.run(drive_and_collect())
    assert [(r.sequence, r.port, r.data) for r in records] == [(1, 1, 0x10), (2, 1, 0x20),
                                                               (3, 1, 0x30)]


@pytest.mark.units(2)
def test_an_unplug_raises_and_the_unit_works_again_after_a_plug(simulated_units):
    with brevonix.open(2, events=True) as unit:
        unit.write_port("PB", 0x42)
        simulated_units.unplug(2)
        with pytest.raises(brevonix.SystemFailure):
            unit.read_port("PB")
        simulated_units.plug(2)
        changes = [r for r in unit.events(timeout=0.5) if isinstance(r, brevonix.DeviceChange)]
        assert [(c.unit, c.arrived) for c in changes] == [(2, False), (2, True)]
        assert unit.read_port("PB") == 0  # a freshly powered unit, reached again
        unit.write_port("PB", 0x24)
        assert unit.read_port("PB") == 0x24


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
