"""Trigger hits and device changes as records from the C event queue."""
from __future__ import annotations

import asyncio
import ctypes
from dataclasses import dataclass
from typing import AsyncIterator, Iterator, Optional, Union

from ._library import BrvxEvent, bound

DEVICE_CHANGE = 0x0219
DEVICE_ARRIVAL = 0x8000
TRIGGER_MESSAGE = 0x2000
_BATCH = 64


@dataclass(frozen=True)
class Event:
    """A trigger hit: `port` 0 to 5, its `data` byte, the queue's `sequence` number (from 1;
    a gap means records were lost), `timestamp_ns` on the monotonic clock (time.monotonic_ns),
    and `lost`, how many records the queue had dropped when this one was read."""
    port: int
    data: int
    sequence: int
    timestamp_ns: int
    lost: int


@dataclass(frozen=True)
class DeviceChange:
    """A unit's device file appeared (`arrived`) or went away; `unit` is its number."""
    unit: int
    arrived: bool
    sequence: int
    timestamp_ns: int


Record = Union[Event, DeviceChange]


class EventQueue:
    """A bounded queue of records with a descriptor that is readable while records wait."""

    def __init__(self, capacity: int = 1024):
        self._lib = bound()
        self._handle = self._lib.brvx_event_queue_new(capacity)
        if not self._handle:
            raise OSError(self._lib.brvx_platform_last_error(), "cannot create an event queue")
        self._buffer = (BrvxEvent * _BATCH)()
        self._pending: list = []

    @property
    def window(self) -> int:
        """The window handle to give BrvxCreate."""
        return self._lib.brvx_event_queue_window(self._handle)

    def fileno(self) -> int:
        """The descriptor: readable while records wait."""
        return self._lib.brvx_event_queue_fd(self._handle)

    @property
    def lost(self) -> int:
        """Records dropped so far because the queue was full."""
        return self._lib.brvx_event_queue_lost(self._handle)

    def read(self, timeout: Optional[float] = None) -> Optional[Record]:
        """The next record, waiting up to `timeout` seconds (None: without limit, 0: not at all);
        None when the time ran out."""
        if not self._pending:
            milliseconds = -1 if timeout is None else max(0, int(timeout * 1000))
            count = self._lib.brvx_event_queue_read(self._handle, self._buffer, _BATCH,
                                                    milliseconds)
            if count < 0:
                raise OSError(self._lib.brvx_platform_last_error(), "event queue read failed")
            lost = self.lost
            self._pending = [self._convert(self._buffer[i], lost) for i in range(count)]
            self._pending.reverse()
        return self._pending.pop() if self._pending else None

    @staticmethod
    def _convert(raw: BrvxEvent, lost: int) -> Record:
        if raw.message == DEVICE_CHANGE:
            return DeviceChange(unit=raw.lparam, arrived=raw.wparam == DEVICE_ARRIVAL,
                                sequence=raw.sequence, timestamp_ns=raw.timestamp_ns)
        return Event(port=raw.wparam, data=raw.lparam & 0xFF, sequence=raw.sequence,
                     timestamp_ns=raw.timestamp_ns, lost=lost)

    def __iter__(self) -> Iterator[Record]:
        return self.iterate(None)

    def iterate(self, timeout: Optional[float]) -> Iterator[Record]:
        """Records as they come; ends after `timeout` seconds without one (None: never)."""
        while True:
            record = self.read(timeout)
            if record is None:
                return
            yield record

    async def aiterate(self) -> AsyncIterator[Record]:
        """Records as they come, awaited through the descriptor on the running asyncio loop."""
        loop = asyncio.get_running_loop()
        while True:
            record = self.read(0)
            if record is not None:
                yield record
                continue
            readable = loop.create_future()
            loop.add_reader(self.fileno(), lambda: readable.done() or readable.set_result(None))
            try:
                await readable
            finally:
                loop.remove_reader(self.fileno())

    def close(self) -> None:
        """Frees the queue; records still waiting are dropped."""
        if self._handle:
            self._lib.brvx_event_queue_free(self._handle)
            self._handle = None

    def __del__(self) -> None:
        self.close()
