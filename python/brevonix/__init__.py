"""BREVONIX digital I/O units from Python.

    import brevonix
    with brevonix.open(0) as unit:
        unit.directions = 0x01          # PA in, PB to PF out
        unit.write_port("PB", 0x5A)
        print(unit.read_port("PB"))

The package binds the C library with ctypes; set BREVONIX_LIBRARY to the path of
libbrevonix.so.1 to choose which one. Units, events and errors are documented on their classes.
"""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Optional

from ._header import (ANY_DEVICE, BAD_DIRECTION, DATA_NOT_ACCORD, DEVICE_IN_USE, DEVICE_NOT_FOUND,
                      INVALID_ARGUMENT, INVALID_DEVICE, INVALID_PORT, MAX_DEVICES,
                      MAX_FILTER_INTERVAL, MAX_WDT_CYCLE, PINS_PER_PORT, PORT_COUNT, SUCCEEDED,
                      SYSTEM_ERROR, TRG_ALT, TRG_AND, TRG_NON, TRG_OR, TRIGGER_MESSAGE,
                      WDT_RUNNING, WDT_TIMED_OUT, ALL_PORTS, version_major, version_minor)
from ._library import bound, library_path
from ._version import __version__
from .driver import Opener, UnitOpeners, units
from .errors import (BadArgument, BadDirection, BrevonixError, CodeClass, CodeSource, DataNotAccord,
                     DeviceInUse, DeviceNotFound, InvalidArgument, InvalidDevice, InvalidPort,
                     SystemFailure, UnitBusy, UnitError, UnitGone, UnitStatusError, classify,
                     error_for)
from .events import DeviceChange, Event, EventQueue
from .unit import DevInfo, TriggerMode, Unit, WatchdogStatus, Width, close_all, port_number

__all__ = [
    "__version__", "open", "version", "Versions", "Unit", "DevInfo", "WatchdogStatus", "Width",
    "TriggerMode", "Event", "DeviceChange", "EventQueue", "port_number", "close_all",
    "library_path", "units", "Opener", "UnitOpeners",
    # Failures: by kind, and by code.
    "BrevonixError", "CodeClass", "CodeSource", "classify", "UnitGone", "UnitBusy", "BadArgument", "UnitError",
    "SystemFailure", "DeviceNotFound", "DeviceInUse", "InvalidDevice", "InvalidArgument",
    "InvalidPort", "BadDirection", "DataNotAccord", "UnitStatusError",
    # Product facts.
    "ANY_DEVICE", "MAX_DEVICES", "PORT_COUNT", "PINS_PER_PORT", "TRG_NON", "TRG_ALT", "TRG_AND",
    "TRG_OR", "MAX_WDT_CYCLE", "MAX_FILTER_INTERVAL", "WDT_RUNNING", "WDT_TIMED_OUT",
    "TRIGGER_MESSAGE", "ALL_PORTS",
    # The library's codes.
    "SUCCEEDED", "SYSTEM_ERROR", "DEVICE_NOT_FOUND", "DEVICE_IN_USE", "INVALID_DEVICE",
    "INVALID_ARGUMENT", "INVALID_PORT", "BAD_DIRECTION", "DATA_NOT_ACCORD",
]


def open(unit: Optional[int] = None, events: bool = False, queue_capacity: int = 1024) -> Unit:
    """Opens unit 0 to MAX_DEVICES - 1, or the first free unit when `unit` is None. With `events`, trigger
    hits and device changes are queued (up to `queue_capacity` records) for Unit.events()."""
    return Unit(unit, events=events, queue_capacity=queue_capacity)


@dataclass(frozen=True)
class Versions:
    """The library's and the driver's file versions, packed (four decimal digits in four
    bytes) and as text."""
    library: int
    driver: int

    @staticmethod
    def text(packed: int) -> str:
        return f"{version_major(packed)}.{version_minor(packed)}"

    @property
    def library_text(self) -> str:
        return self.text(self.library)

    @property
    def driver_text(self) -> str:
        return self.text(self.driver)


def version() -> Versions:
    """The library's and the driver's file versions."""
    lib = bound()
    library, driver = ctypes.c_uint32(), ctypes.c_uint32()
    if not lib.BrvxGetVersion(ctypes.byref(library), ctypes.byref(driver)):
        raise error_for(lib.BrvxGetLastError(ANY_DEVICE), None, "BrvxGetVersion",
                        CodeSource.OPENING)
    return Versions(library.value, driver.value)
