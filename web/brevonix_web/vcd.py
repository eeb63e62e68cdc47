"""A port's recent history as a Value Change Dump, written as `brevonix record UNIT PORT` writes
its recording: one 1-bit signal per pin (PA0 to PF7) under a scope named after the unit, the
values at the start, then each change of the port with its time in microseconds from the start,
and an end time at least a millisecond after the last change. The start is a microsecond before
the first change kept (so that a replay begins at once), and `$date` is its wall-clock time, to
the microsecond, so that each change's wall-clock time can be worked out."""
from __future__ import annotations

import time
from collections import deque
from dataclasses import dataclass, field
from typing import Deque, List, Optional, Sequence, Tuple

import brevonix

PORT_NAMES = ("PA", "PB", "PC", "PD", "PE", "PF")
HISTORY = 512  # changes kept per port


def _id(port: int, bit: int) -> str:
    return chr(ord("!") + port * 8 + bit)


@dataclass
class PortHistory:
    """A port's last changes: (monotonic ns, new value, bits changed), and the value and time
    before the oldest one kept."""
    base_value: int
    base_ns: int
    changes: Deque[Tuple[int, int, int]] = field(default_factory=lambda: deque(maxlen=HISTORY))

    def add(self, timestamp_ns: int, value: int, changed: int) -> None:
        if len(self.changes) == self.changes.maxlen:
            oldest = self.changes[0]
            self.base_ns, self.base_value = oldest[0], oldest[1]
        self.changes.append((timestamp_ns, value, changed))


def wall_clock(seconds: float) -> str:
    """Local time to the microsecond, as `$date` gives it."""
    whole = int(seconds)
    micros = int(round((seconds - whole) * 1_000_000))
    if micros == 1_000_000:
        whole, micros = whole + 1, 0
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(whole)) + f".{micros:06d}"


def header(unit: int, ports: Sequence[int], program: str, at: Optional[float] = None) -> str:
    """The declarations and the values at the start; `at` the start's wall-clock time (now when
    not given)."""
    date = wall_clock(time.time() if at is None else at)
    lines = [f"$date {date} $end", f"$version {program} {brevonix.__version__} $end",
             "$timescale 1 us $end", f"$scope module unit{unit} $end"]
    lines += [f"$var wire 1 {_id(port, bit)} {PORT_NAMES[port]}{bit} $end"
              for port in range(len(PORT_NAMES)) for bit in range(8)]
    lines += ["$upscope $end", "$enddefinitions $end", "#0", "$dumpvars"]
    lines += [f"{(ports[port] >> bit) & 1}{_id(port, bit)}"
              for port in range(len(PORT_NAMES)) for bit in range(8)]
    lines.append("$end")
    return "\n".join(lines) + "\n"


def dump(unit: int, port: int, history: PortHistory, others: Sequence[int], now_ns: int,
         program: str = "brevonix-web", wall_now: Optional[float] = None) -> str:
    """The dump of one port's history; `others` are the unit's port values (the other ports stay
    at them). `now_ns` is the monotonic clock now, `wall_now` the wall clock at the same moment."""
    start = list(others)
    start[port] = history.base_value
    zero_ns = history.changes[0][0] - 1000 if history.changes else history.base_ns
    wall_now = time.time() if wall_now is None else wall_now
    parts: List[str] = [header(unit, start, program, wall_now - (now_ns - zero_ns) / 1e9)]
    last = 0
    for timestamp_ns, value, changed in history.changes:
        micros = max(timestamp_ns - zero_ns, 0) // 1000
        micros = max(micros, last + 1)  # strictly increasing times
        last = micros
        parts.append(f"#{micros}\n" + "".join(f"{(value >> bit) & 1}{_id(port, bit)}\n"
                                              for bit in range(8) if changed >> bit & 1))
    ended = max(now_ns - zero_ns, 0) // 1000
    parts.append(f"#{max(ended, last + 1000)}\n")
    return "".join(parts)
