"""One unit as the page shows it: what the server reads from it and what it keeps itself (its own
trigger conditions, hit counts and each port's recent history). Methods that talk to the unit block
and run on the unit's own worker thread (see hub)."""
from __future__ import annotations

import time
from typing import Any, Dict, List, Optional, Tuple

import brevonix

from .vcd import PortHistory

PORTS = brevonix.PORT_COUNT
# The server's own condition on every port until a page sets another: every input change a hit.
WATCH_EVERY_CHANGE = (brevonix.TRG_ALT, 0xFF, 0x00)


class NotOpen(Exception):
    """A request or a read for a unit closed since it was checked (pulled out meanwhile)."""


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
        self.triggers: List[Tuple[int, int, int]] = [WATCH_EVERY_CHANGE] * PORTS
        self.hits = [0] * PORTS
        self.lost = 0
        self.openers: List[Dict[str, Any]] = []
        self.history: List[PortHistory] = []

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
        self.directions, self.ports, self.watchdog = values[0], list(values[1]), values[2]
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

    def set_trigger(self, port: int, mode: int, mask: int, data: int) -> None:
        opened = self._opened()
        opened.set_trigger(port, mode, mask, data)
        self.triggers[port] = (mode, mask, data)

    def set_watchdog(self, cycle: int) -> None:
        opened = self._opened()
        opened.set_watchdog(cycle)

    def reset_watchdog(self) -> None:
        opened = self._opened()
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
        message = {"t": "hit", "unit": self.number, "port": port, "data": event.data,
                   "hits": self.hits[port], "changed": changed}
        if event.lost > self.lost:
            message["lost"] = event.lost - self.lost
            self.lost = event.lost
        return message

    def describe(self) -> Dict[str, Any]:
        """Everything the page shows of the unit."""
        described: Dict[str, Any] = {"unit": self.number, "present": self.present,
                                     "open": self.unit is not None, "error": self.error,
                                     "openers": self.openers}
        if self.unit is not None:
            described.update(info=self.info, directions=self.directions, ports=self.ports,
                             watchdog=self.watchdog, triggers=self.triggers, hits=self.hits)
        return described
