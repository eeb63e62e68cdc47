"""Arguments as the package takes them, checked before any call, in the grammar the command-line
tools use for text:

- numbers are ints; where text stands for a number (a trigger mode), it is decimal digits or 0x
  (or 0X) and hexadecimal digits: no sign, no spaces, no octal (010 is ten);
- ports are "PA" to "PF" in any case, or 0 to 5 (as an int, or as the one digit "0" to "5");
- trigger modes are "NON", "ALT", "AND", "OR" in any case, or their numbers 0 to 3.

An int that fits the C parameter but names no port or mode is passed on unchanged, for the
library or the unit to refuse, as it would be from C.
"""
from __future__ import annotations

import ctypes
import enum
import string
from typing import Any, Optional, Tuple, Union

from ._header import PORT_COUNT, TRG_ALT, TRG_AND, TRG_NON, TRG_OR, WIDTH_8, WIDTH_16, WIDTH_32

U32_MAX = 0xFFFFFFFF
PORT_NAMES = tuple(f"P{chr(ord('A') + port)}" for port in range(PORT_COUNT))
Port = Union[int, str]


class Width(enum.IntEnum):
    """Element width of buffer transfers."""
    BYTE = WIDTH_8
    WORD = WIDTH_16
    LONG = WIDTH_32


class TriggerMode(enum.IntEnum):
    """NON: never; ALT: any bit under the mask changes; AND: every bit under the mask now equals
    the data byte's and did not before; OR: at least one now equals it and none did before."""
    NON = TRG_NON
    ALT = TRG_ALT
    AND = TRG_AND
    OR = TRG_OR


Mode = Union[TriggerMode, int, str]


def integer(value: Any, what: str, low: int = 0, high: int = U32_MAX) -> int:
    """`value` as an int from low to high: a bool, a float or anything else that is not an int
    raises TypeError, an int out of range ValueError."""
    if type(value) is not int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{what} must be an int, not {type(value).__name__}")
        value = int(value)  # an IntEnum or another int subclass
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is out of range ({low} to {high})")
    return value


def byte(value: Any, what: str) -> int:
    return integer(value, what, 0, 0xFF)


def number_text(text: str, limit: int) -> Optional[int]:
    """The number a text stands for (decimal, or hexadecimal after 0x), or None when it is none
    or above `limit`."""
    digits, base = text, 10
    if len(text) > 2 and text[0] == "0" and text[1] in "xX":
        digits, base = text[2:], 16
    allowed = string.hexdigits if base == 16 else string.digits
    if not digits or any(c not in allowed for c in digits):
        return None
    value = 0
    for digit in digits:
        value = value * base + int(digit, 16)
        if value > limit:
            return None
    return value


def _same_letters(text: str, upper: str) -> bool:
    return text.isascii() and text.upper() == upper


def port_number(port: Port) -> int:
    """0 to 5 from "PA" to "PF" (any case), from "0" to "5", or from 0 to 5. Other ints up to
    2**32 - 1 pass through, for the library to refuse with InvalidPort; a negative or larger one
    raises ValueError, any other text ValueError, a bool, a float or another type TypeError."""
    if type(port) is int and 0 <= port < PORT_COUNT:
        return port
    if isinstance(port, str):
        for number, name in enumerate(PORT_NAMES):
            if _same_letters(port, name):
                return number
        if len(port) == 1 and "0" <= port < chr(ord("0") + PORT_COUNT):
            return ord(port) - ord("0")
        raise ValueError(f"{port!r} is not a port (PA to PF, or 0 to {PORT_COUNT - 1})")
    return integer(port, "port")


def trigger_mode(mode: Mode) -> int:
    """A TriggerMode, an int (0 to 255 pass through, for the unit to judge), or a mode's name
    (any case) or number (0 to 3, decimal or 0x hexadecimal) as text."""
    if isinstance(mode, str):
        for member in TriggerMode:
            if _same_letters(mode, member.name):
                return int(member)
        number = number_text(mode, TRG_OR)
        if number is None:
            raise ValueError(
                f"{mode!r} is not a trigger mode (NON, ALT, AND, OR, or 0 to {TRG_OR})")
        return number
    return byte(mode, "trigger mode")


def bytes_in(data: bytes) -> Tuple["ctypes.Array[ctypes.c_char]", int]:
    """A C copy of `data` (bytes, bytearray or memoryview) and its length in bytes."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    raw = bytes(data)
    return ctypes.create_string_buffer(raw, max(len(raw), 1)), len(raw)
