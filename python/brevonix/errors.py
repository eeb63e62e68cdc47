"""Failures as exceptions: one class per library code, one for a unit's own status byte."""
from __future__ import annotations

from typing import Dict, Optional, Type

# The library's own codes and their texts.
TEXTS: Dict[int, str] = {
    0: "Succeeded",
    1: "System error occured",
    2: "Device not found",
    3: "Device is in use",
    4: "Invalid device number",
    5: "Invalid argument",
    6: "Invalid port number",
    7: "Bad direction",
    8: "Data not accord",
}


class BrevonixError(Exception):
    """A call failed. `code` is what BrvxGetLastError reported, `device` the unit number (or
    None for a failure recorded globally), `text` the code's text, `call` the library call."""

    def __init__(self, code: int, device: Optional[int], call: str):
        self.code = code
        self.device = device
        self.call = call
        self.text = TEXTS.get(code, "Unknown error")
        where = f"unit {device}: " if device is not None else ""
        super().__init__(f"{where}{call}: error {code} ({self.text})")


class SystemFailure(BrevonixError):
    """Code 1: a system call failed (a transfer to a unit that has gone, a thread...)."""


class DeviceNotFound(BrevonixError):
    """Code 2: no device file could be opened."""


class DeviceInUse(BrevonixError):
    """Code 3: the unit is already open in this process."""


class InvalidDevice(BrevonixError):
    """Code 4: device number 16 or more, or the unit is not open (or was pulled out)."""


class InvalidArgument(BrevonixError):
    """Code 5: a null pointer or a value out of range."""


class InvalidPort(BrevonixError):
    """Code 6: port 6 or more."""


class BadDirection(BrevonixError):
    """Code 7: the unit refused to write a port that is an input."""


class DataNotAccord(BrevonixError):
    """Code 8: read_filter_data could not read the trigger status."""


class UnitStatusError(BrevonixError):
    """Any other code: the unit's own status byte (1 to 255), unchanged."""


ERROR_CLASSES: Dict[int, Type[BrevonixError]] = {
    1: SystemFailure, 2: DeviceNotFound, 3: DeviceInUse, 4: InvalidDevice,
    5: InvalidArgument, 6: InvalidPort, 7: BadDirection, 8: DataNotAccord,
}


def error_for(code: int, device: Optional[int], call: str) -> BrevonixError:
    return ERROR_CLASSES.get(code, UnitStatusError)(code, device, call)
