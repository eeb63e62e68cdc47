"""Trigger hits and device changes as records from the C event queue."""
from __future__ import annotations

import asyncio
import ctypes
import os
import select
import threading
import time
from dataclasses import dataclass
from typing import Any, AsyncIterator, Callable, Iterator, List, Optional, Union

from ._header import (EVENT_DEVICE_ARRIVAL, EVENT_DEVICE_CHANGE, EVENT_QUEUE_MAX_CAPACITY,
                      BrvxEvent)
from ._header import TRIGGER_MESSAGE as TRIGGER_MESSAGE
from ._library import bound

# The module's own names for these, kept for programs that used them.
DEVICE_CHANGE = EVENT_DEVICE_CHANGE
DEVICE_ARRIVAL = EVENT_DEVICE_ARRIVAL
MAX_CAPACITY = EVENT_QUEUE_MAX_CAPACITY

_BATCH = 64


@dataclass(frozen=True)
class Event:
    """A trigger hit: `port` 0 to 5, its `data` byte, the queue's `sequence` number (from 1;
    a gap means records were lost), `timestamp_ns` on the monotonic clock (time.monotonic_ns),
    and `lost`, how many records were lost when this one was read (dropped by a full queue, or
    hits the library reported lost, such as hits merged into a later one at the unit)."""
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
    """A bounded queue of records with a descriptor that is readable while records wait.

    Closing the queue (closing its unit) ends every iteration over it, in any thread or on any
    asyncio loop: a reader blocked in read() returns None at once, and the queue is freed only
    after every reader has left it. Only one `aiterate()` iterator may run at a time; a second,
    started while the first is still alive, raises RuntimeError."""

    def __init__(self, capacity: int = 1024):
        if isinstance(capacity, bool) or not isinstance(capacity, int):
            raise TypeError(f"queue_capacity must be an int, not {type(capacity).__name__}")
        if not 1 <= capacity <= EVENT_QUEUE_MAX_CAPACITY:
            raise ValueError(
                f"queue_capacity {capacity} is out of range (1 to {EVENT_QUEUE_MAX_CAPACITY})")
        self._lib = bound()
        self._handle: Optional[int] = self._lib.brvx_event_queue_new(capacity)
        if not self._handle:
            raise OSError(self._lib.brvx_platform_last_error(), "cannot create an event queue")
        self._fd: int = self._lib.brvx_event_queue_fd(self._handle)
        # Written once by close(): wakes every reader waiting on the queue's descriptor.
        self._wake_read, self._wake_write = os.pipe()
        self._buffer = (BrvxEvent * _BATCH)()
        self._pending: List[Record] = []
        self._state = threading.Condition()
        self._take_lock = threading.Lock()
        self._readers = 0
        self._closing = False
        self._async_owner: Optional[object] = None
        # While an asyncio reader has the descriptors registered on its loop: how to wake it.
        # The queue is then freed by that reader, once it has unregistered them.
        self._async_wake: Optional[Callable[[], None]] = None
        self._freed = False

    def __repr__(self) -> str:
        state = "closed" if self._closing else f"fd {self._fd}"
        return f"<brevonix.EventQueue {state}>"

    @property
    def closed(self) -> bool:
        return self._closing

    @property
    def window(self) -> int:
        """The window handle to give BrvxCreate."""
        return int(self._lib.brvx_event_queue_window(self._handle))

    def fileno(self) -> int:
        """The descriptor: readable while records wait."""
        return self._fd

    @property
    def lost(self) -> int:
        """Records dropped so far because the queue was full (0 once closed)."""
        with self._state:
            if self._closing:
                return 0
            return int(self._lib.brvx_event_queue_lost(self._handle))

    def _enter(self) -> bool:
        with self._state:
            if self._closing:
                return False
            self._readers += 1
            return True

    def _leave(self) -> None:
        with self._state:
            self._readers -= 1
            self._state.notify_all()

    def _take(self) -> Optional[Record]:
        """A waiting record without waiting; the caller is a registered reader."""
        with self._take_lock:
            if not self._pending:
                count = self._lib.brvx_event_queue_read(self._handle, self._buffer, _BATCH, 0)
                if count < 0:
                    raise OSError(self._lib.brvx_platform_last_error(), "event queue read failed")
                if count:
                    lost = int(self._lib.brvx_event_queue_lost(self._handle))
                    self._pending = [self._convert(self._buffer[i], lost) for i in range(count)]
                    self._pending.reverse()
            return self._pending.pop() if self._pending else None

    def read(self, timeout: Optional[float] = None) -> Optional[Record]:
        """The next record, waiting up to `timeout` seconds (None: without limit, 0: not at all);
        None when the time ran out or the queue was closed."""
        if not self._enter():
            return None
        try:
            deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
            while True:
                record = self._take()
                if record is not None:
                    return record
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                poller = select.poll()
                poller.register(self._fd, select.POLLIN)
                poller.register(self._wake_read, select.POLLIN)
                ready = poller.poll(None if left is None else max(1, int(left * 1000 + 0.999)))
                if any(fd == self._wake_read for fd, _ in ready):
                    return None
        finally:
            self._leave()

    @staticmethod
    def _convert(raw: Any, lost: int) -> Record:
        if raw.message == EVENT_DEVICE_CHANGE:
            return DeviceChange(unit=int(raw.lparam), arrived=raw.wparam == EVENT_DEVICE_ARRIVAL,
                                sequence=int(raw.sequence), timestamp_ns=int(raw.timestamp_ns))
        return Event(port=int(raw.wparam), data=int(raw.lparam) & 0xFF,
                     sequence=int(raw.sequence), timestamp_ns=int(raw.timestamp_ns), lost=lost)

    def __iter__(self) -> Iterator[Record]:
        return self.iterate(None)

    def iterate(self, timeout: Optional[float]) -> Iterator[Record]:
        """Records as they come; ends after `timeout` seconds without one (None: never), or when
        the queue is closed."""
        while True:
            record = self.read(timeout)
            if record is None:
                return
            yield record

    def aiterate(self) -> AsyncIterator[Record]:
        """Records as they come, awaited through the descriptor on the running asyncio loop;
        ends when the queue is closed."""
        return _AsyncRecords(self)

    def _claim_async(self, owner: object) -> None:
        with self._state:
            if self._async_owner is not None and self._async_owner is not owner:
                raise RuntimeError("another aevents() iterator is running on this unit; "
                                   "share its records instead of starting a second")
            self._async_owner = owner

    def _release_async(self, owner: object) -> None:
        with self._state:
            if self._async_owner is owner:
                self._async_owner = None

    def close(self) -> None:
        """Ends every iteration, waits until no reader is inside, then frees the queue; records
        still waiting are dropped."""
        with self._state:
            if self._closing:
                return
            self._closing = True
            os.write(self._wake_write, b"x")
            while self._readers:
                self._state.wait()
            wake = self._async_wake
        if wake is not None:
            wake()  # that reader frees the queue when it has let go of the descriptors
        else:
            self._free()

    def _async_waiting(self, wake: Optional[Callable[[], None]]) -> None:
        with self._state:
            self._async_wake = wake
            free = wake is None and self._closing
        if free:
            self._free()

    def _free(self) -> None:
        with self._state:
            if self._freed:
                return
            self._freed = True
        self._lib.brvx_event_queue_free(self._handle)
        self._handle = None
        os.close(self._wake_read)
        os.close(self._wake_write)

    def __del__(self) -> None:
        if getattr(self, "_handle", None) and not getattr(self, "_freed", True):
            self._closing = True
            self._free()


class _AsyncRecords:
    """One `async for` over a queue: the one asyncio reader the queue allows at a time."""

    def __init__(self, queue: EventQueue):
        self._queue = queue
        self._claimed = False
        self._ended = False

    def __aiter__(self) -> "_AsyncRecords":
        return self

    async def __anext__(self) -> Record:
        if self._ended:
            raise StopAsyncIteration
        queue = self._queue
        if not self._claimed:
            queue._claim_async(self)
            self._claimed = True
        loop = asyncio.get_running_loop()
        while True:
            if not queue._enter():
                self._end()
                raise StopAsyncIteration
            try:
                record = queue._take()
                if record is not None:
                    return record
                readable: "asyncio.Future[None]" = loop.create_future()

                def wake() -> None:
                    if not readable.done():
                        readable.set_result(None)

                def wake_from_any_thread() -> None:
                    try:
                        loop.call_soon_threadsafe(wake)
                    except RuntimeError:  # the loop is closed: nobody waits any more
                        pass

                loop.add_reader(queue._fd, wake)
                queue._async_waiting(wake_from_any_thread)
            finally:
                # Not a reader while awaiting: close() need not wait for this loop to run.
                queue._leave()
            try:
                await readable
            finally:
                loop.remove_reader(queue._fd)
                queue._async_waiting(None)

    def _end(self) -> None:
        self._ended = True
        if self._claimed:
            self._queue._release_async(self)

    async def aclose(self) -> None:
        self._end()

    def __del__(self) -> None:
        self._end()
