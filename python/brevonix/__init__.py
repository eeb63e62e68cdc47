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

from ._library import bound, library_path
from ._version import __version__
from .driver import Opener, UnitOpeners, units
from .errors import (BadDirection, BrevonixError, DataNotAccord, DeviceInUse, DeviceNotFound,
                     InvalidArgument, InvalidDevice, InvalidPort, SystemFailure, UnitStatusError)
from .events import DeviceChange, Event, EventQueue
from .unit import DevInfo, TriggerMode, Unit, WatchdogStatus, Width, close_all, port_number


__all__ = [
    "__version__", "open", "version", "Versions", "Unit", "DevInfo", "WatchdogStatus", "Width", "TriggerMode",
    "Event", "DeviceChange", "EventQueue", "BrevonixError", "SystemFailure", "DeviceNotFound",
    "DeviceInUse", "InvalidDevice", "InvalidArgument", "InvalidPort", "BadDirection",
    "DataNotAccord", "UnitStatusError", "port_number", "close_all", "library_path",
    "units", "Opener", "UnitOpeners",
]


def open(unit: Optional[int] = None, events: bool = False, queue_capacity: int = 1024) -> Unit:
    """Opens unit 0 to 15, or the first free unit when `unit` is None. With `events`, trigger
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
        major = (packed >> 24 & 0xFF) * 10 + (packed >> 16 & 0xFF)
        minor = (packed >> 8 & 0xFF) * 10 + (packed & 0xFF)
        return f"{major}.{minor}"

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
        from .errors import error_for
        raise error_for(lib.BrvxGetLastError(0xFFFF), None, "BrvxGetVersion")
    return Versions(library.value, driver.value)
