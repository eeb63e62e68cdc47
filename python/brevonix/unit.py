"""A unit, opened with the library and closed when done."""
from __future__ import annotations

import ctypes
import enum
import os
import weakref
from dataclasses import dataclass
from typing import AsyncIterator, Iterator, Optional, Union

from ._library import BrvxDevInfo, BrvxTrgCond, bound
from .errors import InvalidDevice, error_for
from .events import TRIGGER_MESSAGE, EventQueue, Record

ANY_DEVICE = 0xFFFF
PORT_NAMES = ("PA", "PB", "PC", "PD", "PE", "PF")
Port = Union[int, str]

# Units this process has open, so that a test harness can close what a failing test left.
_open_units: "weakref.WeakSet[Unit]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # The library keeps the parent's units open in a forked child (each reconnects on first
    # use); a child that opens such a unit again takes it over instead of being told it is in use.
    for unit in list(_open_units):
        unit._inherited = True


os.register_at_fork(after_in_child=_after_fork_in_child)


def _take_over_inherited(number: Optional[int]) -> Optional["Unit"]:
    for unit in list(_open_units):
        if unit._inherited and not unit._closed and unit.number == number:
            return unit
    return None


class Width(enum.IntEnum):
    """Element width of buffer transfers."""
    BYTE = 0
    WORD = 1
    LONG = 2


class TriggerMode(enum.IntEnum):
    """NON: never; ALT: any bit under the mask changes; AND: every bit under the mask now equals
    the data byte's and did not before; OR: at least one now equals it and none did before."""
    NON = 0
    ALT = 1
    AND = 2
    OR = 3


@dataclass(frozen=True)
class DevInfo:
    """The identification record: block sizes and the buffer's size in bytes, and its texts."""
    command_block_size: int
    status_block_size: int
    buffer_size: int
    vendor: str
    device: str
    version: str


@dataclass(frozen=True)
class WatchdogStatus:
    running: bool
    timed_out: bool
    raw: int


def port_number(port: Port) -> int:
    """0 to 5 from 0 to 5 or "PA" to "PF" (any case). Other numbers pass through, for the
    library to refuse."""
    if isinstance(port, str):
        name = port.upper()
        if name not in PORT_NAMES:
            raise ValueError(f"{port!r} is not a port (PA to PF, or 0 to 5)")
        return PORT_NAMES.index(name)
    return int(port)


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("ascii", "replace").rstrip(" ")


class Unit:
    """An open unit. Use `brevonix.open()`; closing it (or leaving its `with` block) closes the
    unit. Every method raises a `BrevonixError` subclass when the library or the unit refuses."""

    def __init__(self, unit: Optional[int] = None, events: bool = False,
                 queue_capacity: int = 1024):
        self._lib = bound()
        self._inherited = False
        inherited = _take_over_inherited(unit) if not events else None
        if inherited is not None:
            # No opening sequence goes out: the unit is already open in this process.
            inherited._closed = True
            _open_units.discard(inherited)
            self._queue = None
            self.number = inherited.number
            self._closed = False
            _open_units.add(self)
            return
        self._queue: Optional[EventQueue] = EventQueue(queue_capacity) if events else None
        number = ctypes.c_uint16(ANY_DEVICE if unit is None else unit)
        window = self._queue.window if self._queue else None
        if not self._lib.BrvxCreate(ctypes.byref(number), window, TRIGGER_MESSAGE):
            if self._queue:
                self._queue.close()
            raise error_for(self._lib.BrvxGetLastError(ANY_DEVICE), unit, "BrvxCreate")
        self.number: int = number.value
        self._closed = False
        _open_units.add(self)

    # Every call goes through here: 1 is success, 0 a failure whose code the unit's slot holds.
    def _check(self, name: str, *arguments) -> None:
        if self._closed:
            raise InvalidDevice(4, self.number, name)
        if not getattr(self._lib, name)(self.number, *arguments):
            raise error_for(self._lib.BrvxGetLastError(self.number), self.number, name)

    def close(self) -> None:
        """Closes the unit (and its event queue). Closing twice does nothing."""
        if self._closed:
            return
        self._closed = True
        _open_units.discard(self)
        try:
            if not self._lib.BrvxClose(self.number):
                # The close command's failure is the unit's own code.
                raise error_for(self._lib.BrvxGetLastError(self.number), self.number, "BrvxClose")
        finally:
            if self._queue:
                self._queue.close()

    def __enter__(self) -> "Unit":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            try:
                self.close()
            except Exception:
                pass

    # Identification and registers.
    def info(self) -> DevInfo:
        """The unit's identification record."""
        record = BrvxDevInfo()
        self._check("BrvxGetDevInfo", ctypes.byref(record))
        return DevInfo(record.cbCdb, record.cbSdb, record.cbBuff, _text(bytes(record.sVen)),
                       _text(bytes(record.sDev)), _text(bytes(record.sVer)))

    def _query32(self, name: str) -> int:
        value = ctypes.c_uint32()
        self._check(name, ctypes.byref(value))
        return value.value

    def unit_type(self) -> int:
        """The unit type register (one byte)."""
        return self._query32("BrvxGetUnitType")

    def switch_value(self) -> int:
        """The unit's switch setting (one byte)."""
        return self._query32("BrvxGetSwitchValue")

    @property
    def directions(self) -> int:
        """The direction mask: bit n set makes port n an input."""
        return self._query32("BrvxGetDirections")

    @directions.setter
    def directions(self, mask: int) -> None:
        self._check("BrvxSetDirections", mask)

    def read_port(self, port: Port) -> int:
        """A port's byte: an input's accepted value, an output's latch."""
        value = ctypes.c_uint8()
        self._check("BrvxInPort", port_number(port), ctypes.byref(value))
        return value.value

    def write_port(self, port: Port, value: int) -> None:
        """Writes an output port's latch (0 to 255); an input port raises BadDirection."""
        self._check("BrvxOutPort", port_number(port), _byte(value))

    def peek(self, address: int) -> int:
        """A one-byte register."""
        value = ctypes.c_uint8()
        self._check("brvx_peekb", address, ctypes.byref(value))
        return value.value

    def poke(self, address: int, value: int) -> None:
        """Writes a one-byte register."""
        self._check("brvx_pokeb", address, _byte(value))

    # Buffer and echo transfers: addresses and lengths in bytes.
    def read_buffer(self, address: int, length: int, width: Width = Width.BYTE) -> bytes:
        """`length` bytes of the unit's buffer from `address`, in elements of `width`."""
        data = ctypes.create_string_buffer(max(length, 1))
        self._check("brvx_read_buff", address, length, data, int(width))
        return data.raw[:length]

    def write_buffer(self, address: int, data: bytes, width: Width = Width.BYTE) -> None:
        """Writes `data` to the unit's buffer at `address`, in elements of `width`."""
        self._check("brvx_write_buff", address, len(data), _bytes_in(data), int(width))

    def write_echo(self, data: bytes) -> None:
        """Hands `data` to the unit's echo store."""
        self._check("brvx_write_echo", len(data), _bytes_in(data))

    def read_echo(self, length: int) -> bytes:
        """Reads `length` bytes back from the echo store."""
        data = ctypes.create_string_buffer(max(length, 1))
        self._check("brvx_read_echo", length, data)
        return data.raw[:length]

    def echo(self, data: bytes) -> bytes:
        """Writes `data` to the echo store and reads as many bytes back."""
        self.write_echo(data)
        return self.read_echo(len(data))

    # Watchdog.
    def set_watchdog(self, cycle: int) -> None:
        """Cycle code 0 to 5: 0 stops the watchdog, c runs it with a period of 126 ms * 2^(c-1)."""
        self._check("BrvxSetWdt", _byte(cycle))

    def reset_watchdog(self) -> None:
        """Restarts a running watchdog's count."""
        self._check("BrvxResetWdt")

    def watchdog_status(self) -> WatchdogStatus:
        value = ctypes.c_uint8()
        self._check("BrvxGetWdtStatus", ctypes.byref(value))
        return WatchdogStatus(bool(value.value & 1), bool(value.value & 2), value.value)

    def set_default_output(self, port: Port, value: int) -> None:
        """The value an output port drives when the watchdog runs out."""
        self._check("BrvxSetDefaultOutput", port_number(port), _byte(value))

    # Triggers and the input filter.
    def set_trigger(self, port: Port, mode: TriggerMode, mask: int = 0xFF, data: int = 0) -> None:
        """A port's trigger condition."""
        condition = BrvxTrgCond(int(mode), _byte(mask), _byte(data))
        self._check("BrvxSetTrgCond", port_number(port), ctypes.byref(condition))

    def set_filter(self, interval: int, count: int) -> None:
        """Interval code 0 to 5 (0 stops sampling; c samples every 1260 us * 2^(c-1)) and the
        number of samples (0 to 255) a change must last to be accepted."""
        self._check("BrvxSetFilter", _byte(interval), _byte(count))

    def read_filter_data(self, port: Port) -> int:
        """The data byte of a port whose trigger was hit (and clears its flag)."""
        value = ctypes.c_uint8()
        self._check("BrvxReadFilterData", port_number(port), ctypes.byref(value))
        return value.value

    # Events.
    def _events_queue(self) -> EventQueue:
        if self._queue is None:
            raise RuntimeError("open the unit with events=True to receive events")
        return self._queue

    def events(self, timeout: Optional[float] = None) -> Iterator[Record]:
        """Trigger hits (Event) and device changes (DeviceChange) as they come; the iteration
        ends after `timeout` seconds without a record (None: never)."""
        return self._events_queue().iterate(timeout)

    def aevents(self) -> AsyncIterator[Record]:
        """The same records for `async for`, through the queue's descriptor."""
        return self._events_queue().aiterate()

    @property
    def events_lost(self) -> int:
        """Records the event queue has dropped because it was full."""
        return self._events_queue().lost


def _byte(value: int) -> int:
    value = int(value)
    if not 0 <= value <= 255:
        raise ValueError(f"{value} is not a byte (0 to 255)")
    return value


def _bytes_in(data: bytes) -> ctypes.Array:
    return ctypes.create_string_buffer(bytes(data), max(len(data), 1))


def close_all() -> int:
    """Closes every unit this process still has open; returns how many."""
    units = list(_open_units)
    for unit in units:
        try:
            unit.close()
        except Exception:
            pass
    return len(units)
