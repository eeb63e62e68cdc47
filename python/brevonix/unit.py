"""A unit, opened with the library and closed when done."""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from typing import Any, AsyncIterator, Iterator, Optional, Set, Tuple

from ._header import (ANY_DEVICE, DEVICE_IN_USE, DEVICE_NOT_FOUND, INVALID_DEVICE, MAX_DEVICES,
                      TRIGGER_MESSAGE, WDT_RUNNING, WDT_TIMED_OUT, BrvxDevInfo, BrvxTrgCond)
from ._library import Bound, bound
from .errors import CodeClass, CodeSource, InvalidDevice, classify, error_for
from .events import EventQueue, Record
from .records import DevInfo as DevInfo
from .records import WatchdogStatus as WatchdogStatus
from .records import text_of
from .values import PORT_NAMES as PORT_NAMES
from .values import Mode, byte, bytes_in, integer, trigger_mode
from .values import Port as Port
from .values import TriggerMode as TriggerMode
from .values import Width as Width
from .values import port_number as port_number

# Units this process has open, so that a test harness can close what a failing test left.
_open_units: "weakref.WeakSet[Unit]" = weakref.WeakSet()
# Numbers whose close command failed (the unit had gone): the library keeps such a slot open, so
# the close is finished before the next open that needs the slot.
_unfinished_closes: Set[int] = set()
_unfinished_lock = threading.Lock()


def _finish_unfinished_closes(lib: Bound) -> None:
    with _unfinished_lock:
        in_use = {unit.number for unit in list(_open_units) if not unit._closed}
        for number in sorted(_unfinished_closes):
            # A number open again meanwhile is another opening's slot: never closed from here.
            if number in in_use or lib.BrvxClose(number):
                _unfinished_closes.discard(number)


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


class Unit:
    """An open unit. Use `brevonix.open()`; closing it (or leaving its `with` block) closes the
    unit. Every method raises a `BrevonixError` subclass when the library or the unit refuses."""

    def __init__(self, unit: Optional[int] = None, events: bool = False,
                 queue_capacity: int = 1024):
        requested = ANY_DEVICE if unit is None else integer(unit, "unit number", 0, 0xFFFF)
        self._lib = bound()
        self._inherited = False
        self._closed = True
        self._buffer_size: Optional[int] = None
        self._queue: Optional[EventQueue] = None
        self.number: int = requested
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
        self._queue = EventQueue(queue_capacity) if events else None
        if _unfinished_closes:
            _finish_unfinished_closes(self._lib)
        number = ctypes.c_uint16(requested)
        window = self._queue.window if self._queue else None
        codes_before = self._opening_codes(requested)
        if not self._lib.BrvxCreate(ctypes.byref(number), window, TRIGGER_MESSAGE):
            if self._queue:
                self._queue.close()
            raise self._opening_error(requested, codes_before)
        self.number = number.value
        self._closed = False
        with _unfinished_lock:
            _unfinished_closes.discard(self.number)  # a fresh opening of the slot
        _open_units.add(self)

    # The global code and the requested slot's, which a failed open leaves as they were but one.
    def _opening_codes(self, requested: int) -> Tuple[int, int]:
        slot = self._lib.BrvxGetLastError(requested) if requested < MAX_DEVICES else 0
        return self._lib.BrvxGetLastError(ANY_DEVICE), slot

    # A refused open records its reason globally. An opening command the unit refused records
    # the unit's status in the unit's slot instead and leaves the unit open: when a slot's code is
    # there and the number is not open here, a close that succeeds tells the two apart (and
    # closes the unit again).
    def _opening_error(self, requested: int, before: Tuple[int, int]) -> Exception:
        code, slot = self._opening_codes(requested)
        held_here = requested in _unfinished_closes or any(
            not unit._closed and unit.number == requested for unit in list(_open_units))
        if slot != 0 and not held_here and (slot != before[1] or code == before[0]):
            if self._lib.BrvxClose(requested):
                return error_for(slot, requested, "BrvxCreate", CodeSource.UNIT_CALL)
        if code == DEVICE_IN_USE and requested in _unfinished_closes:
            code = DEVICE_NOT_FOUND  # held only by a close that waits for the unit to come back
        device = None if requested == ANY_DEVICE else requested
        return error_for(code, device, "BrvxCreate", CodeSource.OPENING)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        events = ", events" if self._queue is not None else ""
        return f"<brevonix.Unit {getattr(self, 'number', '?')} {state}{events}>"

    # Every call goes through here: 1 is success, 0 a failure whose code the unit's slot holds.
    def _check(self, name: str, *arguments: Any) -> None:
        if self._closed:
            raise InvalidDevice(INVALID_DEVICE, self.number, name)
        if not getattr(self._lib, name)(self.number, *arguments):
            raise error_for(self._lib.BrvxGetLastError(self.number), self.number, name)

    def close(self) -> None:
        """Closes the unit (and its event queue, ending every iteration over it). Closing twice
        does nothing. A unit that has gone (pulled out, its driver stopped) closes without an
        error: its number can be opened again once it is back. Any other refusal of the close
        command raises, and the unit is closed all the same."""
        if self._closed:
            return
        self._closed = True
        _open_units.discard(self)
        try:
            if not self._lib.BrvxClose(self.number):
                code = self._lib.BrvxGetLastError(self.number)
                with _unfinished_lock:
                    _unfinished_closes.add(self.number)
                if classify(code) is not CodeClass.UNIT_GONE:
                    raise error_for(code, self.number, "BrvxClose")
        finally:
            if self._queue:
                self._queue.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Unit":
        return self

    def __exit__(self, *exc: Any) -> None:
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
        return DevInfo(record.cbCdb, record.cbSdb, record.cbBuff, text_of(bytes(record.sVen)),
                       text_of(bytes(record.sDev)), text_of(bytes(record.sVer)))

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
        self._check("BrvxSetDirections", byte(mask, "direction mask"))

    def read_port(self, port: Port) -> int:
        """A port's byte: an input's accepted value, an output's latch."""
        value = ctypes.c_uint8()
        self._check("BrvxInPort", port_number(port), ctypes.byref(value))
        return value.value

    def write_port(self, port: Port, value: int) -> None:
        """Writes an output port's latch (0 to 255); an input port raises BadDirection."""
        self._check("BrvxOutPort", port_number(port), byte(value, "port value"))

    def peek(self, address: int) -> int:
        """A one-byte register."""
        value = ctypes.c_uint8()
        self._check("brvx_peekb", byte(address, "register address"), ctypes.byref(value))
        return value.value

    def poke(self, address: int, value: int) -> None:
        """Writes a one-byte register."""
        self._check("brvx_pokeb", byte(address, "register address"), byte(value, "register value"))

    # Buffer and echo transfers: addresses and lengths in bytes.
    def _length(self, value: Any) -> int:
        """A transfer length: 0 up to the unit's buffer size (asked once), so that nothing larger
        is ever allocated."""
        length = integer(value, "length")
        if length > 0xFFFF and self._buffer_size is None:
            self._buffer_size = self.info().buffer_size
        if self._buffer_size is not None and length > max(self._buffer_size, 0xFFFF):
            raise ValueError(f"length {length} is more than the unit's buffer "
                             f"({self._buffer_size} bytes)")
        return length

    def read_buffer(self, address: int, length: int, width: Width = Width.BYTE) -> bytes:
        """`length` bytes of the unit's buffer from `address`, in elements of `width`."""
        address = integer(address, "address")
        length = self._length(length)
        width_code = integer(width, "width")
        data = ctypes.create_string_buffer(max(length, 1))
        self._check("brvx_read_buff", address, length, data, width_code)
        return data.raw[:length]

    def write_buffer(self, address: int, data: bytes, width: Width = Width.BYTE) -> None:
        """Writes `data` to the unit's buffer at `address`, in elements of `width`."""
        address = integer(address, "address")
        width_code = integer(width, "width")
        block, length = bytes_in(data)
        self._check("brvx_write_buff", address, self._length(length), block, width_code)

    def write_echo(self, data: bytes) -> None:
        """Hands `data` to the unit's echo store."""
        block, length = bytes_in(data)
        self._check("brvx_write_echo", self._length(length), block)

    def read_echo(self, length: int) -> bytes:
        """Reads `length` bytes back from the echo store."""
        length = self._length(length)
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
        self._check("BrvxSetWdt", byte(cycle, "cycle code"))

    def reset_watchdog(self) -> None:
        """Restarts a running watchdog's count."""
        self._check("BrvxResetWdt")

    def watchdog_status(self) -> WatchdogStatus:
        value = ctypes.c_uint8()
        self._check("BrvxGetWdtStatus", ctypes.byref(value))
        return WatchdogStatus(bool(value.value & WDT_RUNNING), bool(value.value & WDT_TIMED_OUT),
                              value.value)

    def set_default_output(self, port: Port, value: int) -> None:
        """The value an output port drives when the watchdog runs out."""
        self._check("BrvxSetDefaultOutput", port_number(port), byte(value, "time-over value"))

    # Triggers and the input filter.
    def set_trigger(self, port: Port, mode: Mode, mask: int = 0xFF, data: int = 0) -> None:
        """A port's trigger condition: the mode as a TriggerMode, its name ("ALT", any case) or
        number, the mask and the data byte."""
        condition = BrvxTrgCond(trigger_mode(mode), byte(mask, "mask"), byte(data, "data byte"))
        self._check("BrvxSetTrgCond", port_number(port), ctypes.byref(condition))

    def set_filter(self, interval: int, count: int) -> None:
        """Interval code 0 to 5 (0 stops sampling; c samples every 1260 us * 2^(c-1)) and the
        number of samples (0 to 255) a change must last to be accepted."""
        self._check("BrvxSetFilter", byte(interval, "interval code"), byte(count, "filter count"))

    def read_filter_data(self, port: Port) -> int:
        """The data byte of a port whose trigger was hit (and clears its flag)."""
        value = ctypes.c_uint8()
        self._check("BrvxReadFilterData", port_number(port), ctypes.byref(value))
        return value.value

    # Events.
    def _events_queue(self, call: str) -> EventQueue:
        if self._closed:
            raise InvalidDevice(INVALID_DEVICE, self.number, call)
        if self._queue is None:
            raise RuntimeError("open the unit with events=True to receive events")
        return self._queue

    def events(self, timeout: Optional[float] = None) -> Iterator[Record]:
        """Trigger hits (Event) and device changes (DeviceChange) as they come; the iteration
        ends after `timeout` seconds without a record (None: never), and when the unit is closed
        (from any thread). On a closed unit it raises InvalidDevice."""
        if timeout is not None and (isinstance(timeout, bool)
                                    or not isinstance(timeout, (int, float))):
            raise TypeError(f"timeout must be a number of seconds or None, not "
                            f"{type(timeout).__name__}")
        return self._events_queue("events").iterate(timeout)

    def aevents(self) -> AsyncIterator[Record]:
        """The same records for `async for`, through the queue's descriptor; ends when the unit
        is closed. One such iterator runs on a unit at a time: a second, started while the first
        is alive, raises RuntimeError. On a closed unit it raises InvalidDevice."""
        return self._events_queue("aevents").aiterate()

    @property
    def events_lost(self) -> int:
        """Records lost: dropped because the event queue was full, or trigger hits the library
        reported lost before it could post them (a port that changed again before its hit was
        fetched, a failed data query, a replaced connection)."""
        return self._events_queue("events_lost").lost


def close_all() -> int:
    """Closes every unit this process still has open; returns how many."""
    units = list(_open_units)
    for unit in units:
        try:
            unit.close()
        except Exception:
            pass
    return len(units)
