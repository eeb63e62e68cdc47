"""One unit as the page shows it: what the server reads from it and what it keeps itself (its own
trigger conditions, hit counts and each port's recent history). Methods that talk to the unit block
and run on the unit's own worker thread (see hub)."""
from __future__ import annotations

import time
from collections import deque
from typing import Any, Deque, Dict, List, Optional, Tuple

import brevonix
from brevonix.values import PORT_NAMES

from .vcd import PortHistory

RECENT = 8  # changes per port the page lists, with their wall-clock times

PORTS = brevonix.PORT_COUNT
# The server's own condition on every port until a page sets another: every input change a hit.
WATCH_EVERY_CHANGE = (brevonix.TRG_ALT, 0xFF, 0x00)


def port_name(port: int) -> str:
    return PORT_NAMES[port]


class NotOpen(Exception):
    """A request or a read for a unit closed since it was checked (pulled out meanwhile)."""


class NoEffect(Exception):
    """A request the unit would take without changing anything; its text says why."""


class StationUnit:
    def __init__(self, number: int):
        self.number = number
        self.present = False
        self.unit: Optional[brevonix.Unit] = None
        self.error: Optional[str] = None  # why the unit is not open
        self.info: Dict[str, Any] = {}
        self.directions = 0
        self.ports = [0] * PORTS
        self.watchdog = {"running": False, "timed_out": False}
        # Per port: an output driving its time-over value since the watchdog ran out (until this
        # server writes it, or the watchdog is started again).
        self.time_over = [False] * PORTS
        self.triggers: List[Tuple[int, int, int]] = [WATCH_EVERY_CHANGE] * PORTS
        self.hits = [0] * PORTS
        self.lost = 0
        self.openers: List[Dict[str, Any]] = []
        # What the operator's names file calls the unit and its ports (None: no name).
        self.name: Optional[str] = None
        self.port_names: List[Optional[str]] = [None] * PORTS
        self.history: List[PortHistory] = []
        # Per port: its last changes as the page lists them, (wall-clock seconds, new value).
        self.recent: List[Deque[Tuple[float, int]]] = [deque(maxlen=RECENT) for _ in range(PORTS)]

    # Opening and closing.
    def open(self) -> None:
        """Opens the unit with events and sets the server's own conditions. Nothing else of the
        unit is changed (the library's opening turns its input filter off, as every opening
        does)."""
        self.close()
        unit = brevonix.open(self.number, events=True)
        try:
            self.triggers = [WATCH_EVERY_CHANGE] * PORTS
            for port in range(PORTS):
                unit.set_trigger(port, *WATCH_EVERY_CHANGE)
            record = unit.info()
            self.info = {"vendor": record.vendor, "device": record.device,
                         "version": record.version, "type": unit.unit_type()}
        except brevonix.BrevonixError:
            unit.close()
            raise
        self.unit, self.error = unit, None
        self.hits, self.lost = [0] * PORTS, 0
        self.recent = [deque(maxlen=RECENT) for _ in range(PORTS)]
        self.apply(self.read_values())
        now = time.monotonic_ns()
        self.history = [PortHistory(value, now) for value in self.ports]

    def close(self) -> None:
        unit, self.unit = self.unit, None
        if unit is not None:
            try:
                unit.close()
            except brevonix.BrevonixError:
                pass

    def _opened(self) -> brevonix.Unit:
        """The open unit; a unit closed since the request was checked (pulled out meanwhile) is
        refused as a request for a unit not open."""
        if self.unit is None:
            raise NotOpen(f"unit {self.number} is not open: it has gone")
        return self.unit

    def read_values(self) -> Tuple[int, List[int], Dict[str, bool]]:
        """Reads directions, ports and the watchdog (on the unit's worker thread)."""
        opened = self._opened()
        directions = opened.directions
        ports = [opened.read_port(port) for port in range(PORTS)]
        status = opened.watchdog_status()
        return directions, ports, {"running": status.running, "timed_out": status.timed_out}

    def apply(self, values: Tuple[int, List[int], Dict[str, bool]]) -> bool:
        """Takes what read_values() read (on the loop); true when anything differs."""
        changed = values != (self.directions, self.ports, self.watchdog)
        directions, timed_out = values[0], values[2]["timed_out"]
        if not timed_out:
            self.time_over = [False] * PORTS
        elif not self.watchdog["timed_out"]:  # ran out since the last read: every output
            self.time_over = [not directions >> port & 1 for port in range(PORTS)]
        else:  # a port made an input no longer drives anything
            self.time_over = [over and not directions >> port & 1
                              for port, over in enumerate(self.time_over)]
        if self.history:  # open: a value read that differs changed without an event
            now = time.time()
            for port, (old, new) in enumerate(zip(self.ports, values[1])):
                if old != new:
                    self.recent[port].append((now, new))
        self.directions, self.ports, self.watchdog = directions, list(values[1]), values[2]
        return changed

    # What a page asks for.
    def set_direction(self, port: int, is_input: bool) -> None:
        opened = self._opened()
        mask = opened.directions
        wanted = mask | (1 << port) if is_input else mask & ~(1 << port)
        if wanted != mask:
            opened.directions = wanted

    def set_bit(self, port: int, bit: int, value: bool) -> None:
        opened = self._opened()
        latch = opened.read_port(port)
        wanted = latch | (1 << bit) if value else latch & ~(1 << bit)
        opened.write_port(port, wanted)
        self.time_over[port] = False  # written again: the port drives its latch
        driven = opened.read_port(port)
        if driven != wanted:
            raise NoEffect(f"unit {self.number}: {port_name(port)} drives 0x{driven:02X}, not "
                           f"0x{wanted:02X}: the write did not take effect")

    def set_trigger(self, port: int, mode: int, mask: int, data: int) -> None:
        opened = self._opened()
        opened.set_trigger(port, mode, mask, data)
        self.triggers[port] = (mode, mask, data)

    def set_watchdog(self, cycle: int) -> None:
        opened = self._opened()
        opened.set_watchdog(cycle)

    def reset_watchdog(self) -> None:
        """Restarts a running count; a watchdog that has timed out or is stopped has none to
        restart, so Reset is refused rather than answered as done."""
        opened = self._opened()
        status = opened.watchdog_status()
        if status.timed_out:
            raise NoEffect(f"unit {self.number}: the watchdog has timed out and its outputs drive "
                           "their time-over values: Reset changes nothing (Start it again, and "
                           "write the outputs)")
        if not status.running:
            raise NoEffect(f"unit {self.number}: the watchdog is stopped: Reset changes nothing")
        opened.reset_watchdog()

    # Events, on the server's loop.
    def hit(self, event: brevonix.Event) -> Dict[str, Any]:
        """Counts a trigger hit and keeps it in the port's history; returns the page's message."""
        port = event.port
        changed = self.ports[port] ^ event.data
        self.ports[port] = event.data
        self.hits[port] += 1
        if port < len(self.history):
            self.history[port].add(event.timestamp_ns, event.data, changed)
        at = time.time() - max(time.monotonic_ns() - event.timestamp_ns, 0) / 1e9
        if changed:
            self.recent[port].append((at, event.data))
        message = {"t": "hit", "unit": self.number, "port": port, "data": event.data,
                   "hits": self.hits[port], "changed": changed, "at": round(at, 6)}
        if event.lost > self.lost:
            message["lost"] = event.lost - self.lost
            self.lost = event.lost
        return message

    def describe(self) -> Dict[str, Any]:
        """Everything the page shows of the unit."""
        described: Dict[str, Any] = {"unit": self.number, "present": self.present,
                                     "open": self.unit is not None, "error": self.error,
                                     "openers": self.openers, "name": self.name,
                                     "port_names": self.port_names}
        if self.unit is not None:
            described.update(info=self.info, directions=self.directions, ports=self.ports,
                             watchdog=self.watchdog, triggers=self.triggers, hits=self.hits,
                             lost=self.lost, time_over=self.time_over,
                             recent=[[[round(at, 6), value] for at, value in port]
                                     for port in self.recent])
        return described
