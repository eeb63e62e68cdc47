"""A station's own test, on simulated units: run with `pytest` beside a conftest.py holding
    pytest_plugins = ["brevonix.testing"]"""
import time

import pytest

import brevonix
from brevonix import TriggerMode
from brevonix.testing import SimulatedUnits


@pytest.mark.units(0)
def test_a_level_change_is_reported(simulated_units: SimulatedUnits) -> None:
    with brevonix.open(0, events=True) as unit:
        unit.directions = 0x01  # read live: the filter is off after opening
        unit.set_trigger("PA", TriggerMode.OR, mask=0x80, data=0x80)
        simulated_units.drive_input(0, "PA", 0x80)
        event = next(unit.events(timeout=30))
        assert isinstance(event, brevonix.Event)  # not a DeviceChange
        assert (event.port, event.data) == (0, 0x80)


@pytest.mark.units(0)
def test_the_watchdog_drives_the_time_over_value(simulated_units: SimulatedUnits) -> None:
    with brevonix.open(0) as unit:
        unit.set_default_output("PB", 0xF0)
        unit.set_watchdog(1)  # 126 ms
        time.sleep(0.3)
        assert unit.watchdog_status().timed_out
        assert unit.read_port("PB") == 0xF0
