"""A page's requests, checked and turned into calls on a unit (run on its worker thread)."""
from __future__ import annotations

import functools
import json
from typing import Any, Callable, Dict, Tuple

import brevonix
from brevonix.values import PORT_NAMES

from .station_unit import StationUnit


class BadRequest(ValueError):
    """A page's request that is not one; its text says why."""


OPS = ("direction", "bit", "trigger", "watchdog", "watchdog_reset")


def _integer(request: Dict[str, Any], name: str, low: int, high: int) -> int:
    value = request.get(name)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise BadRequest(f"'{name}' must be a number from {low} to {high}")
    return value


def _flag(request: Dict[str, Any], name: str) -> bool:
    value = request.get(name)
    if not isinstance(value, bool):
        raise BadRequest(f"'{name}' must be true or false")
    return value


def perform(units: Dict[int, StationUnit], request: Dict[str, Any]) -> Tuple[int, Callable[[], None]]:
    """The unit a request is for and the call that carries it out; BadRequest for a request that
    is not one."""
    op = request.get("op")
    if not isinstance(op, str) or op not in OPS:
        raise BadRequest(f"unknown request {json.dumps(op)[:40]} (one of {', '.join(OPS)})")
    number = _integer(request, "unit", 0, brevonix.MAX_DEVICES - 1)
    unit = units.get(number)
    if unit is None:
        raise BadRequest(f"unit {number} is not served here")
    if unit.unit is None:
        raise BadRequest(f"unit {number} is not open: {unit.error or 'it is not there'}")
    if op == "watchdog":
        return number, functools.partial(unit.set_watchdog,
                                         _integer(request, "cycle", 0, brevonix.MAX_WDT_CYCLE))
    if op == "watchdog_reset":
        return number, unit.reset_watchdog
    port = _integer(request, "port", 0, brevonix.PORT_COUNT - 1)
    if op == "direction":
        return number, functools.partial(unit.set_direction, port, _flag(request, "input"))
    if op == "bit":
        bit = _integer(request, "bit", 0, brevonix.PINS_PER_PORT - 1)
        return number, functools.partial(unit.set_bit, port, bit, _flag(request, "value"))
    return number, functools.partial(unit.set_trigger, port,
                                     _integer(request, "mode", 0, brevonix.TRG_OR),
                                     _integer(request, "mask", 0, 255),
                                     _integer(request, "data", 0, 255))


MODES = ("NON", "ALT", "AND", "OR")


def condition_text(mode: int, mask: int, data: int) -> str:
    return f"{MODES[mode]} mask 0x{mask:02X} data 0x{data:02X}"


def cycle_text(cycle: int) -> str:
    return f"{126 * 2 ** (cycle - 1)} ms"


def done_text(request: Dict[str, Any]) -> str:
    """What a request carried out did, in the page's words (`PB4 set to 1`); only for a request
    perform() took."""
    op = request["op"]
    if op == "watchdog":
        cycle = request["cycle"]
        return f"watchdog started ({cycle_text(cycle)})" if cycle else "watchdog stopped"
    if op == "watchdog_reset":
        return "watchdog reset"
    port = PORT_NAMES[request["port"]]
    if op == "bit":
        return f"{port}{request['bit']} set to {1 if request['value'] else 0}"
    if op == "direction":
        return f"{port} set to {'input' if request['input'] else 'output'}"
    return f"{port} trigger set to {condition_text(request['mode'], request['mask'], request['data'])}"
