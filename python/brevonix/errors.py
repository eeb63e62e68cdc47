"""Failures as exceptions: one class per library code, one for a unit's own status byte, and above
them one class per kind of failure, as the library's tools classify codes (CodeClass)."""
from __future__ import annotations

import enum
from typing import Dict, Optional, Type

from ._header import (BAD_DIRECTION, DATA_NOT_ACCORD, DEVICE_IN_USE, DEVICE_NOT_FOUND,
                      INVALID_ARGUMENT, INVALID_DEVICE, INVALID_PORT, SUCCEEDED, SYSTEM_ERROR)

# The library's own codes and their texts; any other code is "Unknown error".
TEXTS: Dict[int, str] = {
    SUCCEEDED: "Succeeded",
    SYSTEM_ERROR: "System error occured",
    DEVICE_NOT_FOUND: "Device not found",
    DEVICE_IN_USE: "Device is in use",
    INVALID_DEVICE: "Invalid device number",
    INVALID_ARGUMENT: "Invalid argument",
    INVALID_PORT: "Invalid port number",
    BAD_DIRECTION: "Bad direction",
    DATA_NOT_ACCORD: "Data not accord",
}
UNKNOWN_TEXT = "Unknown error"


def code_text(code: int) -> str:
    """The English text of a code, as the console and the tools show it."""
    return TEXTS.get(code, UNKNOWN_TEXT)


class CodeClass(enum.Enum):
    """What a code means to a program that must decide whether to reopen, retry or report; the
    values are the names the tools print."""
    SUCCEEDED = "succeeded"
    UNIT_GONE = "unit gone"        # not there, no longer answering or not open: open it again
    BUSY = "busy"                  # open already
    BAD_ARGUMENT = "bad argument"  # the arguments do not suit the call or the unit's state
    UNIT_ERROR = "unit error"      # the unit's own status byte


class CodeSource(enum.Enum):
    """Where a code was read. A unit's own status byte is kept where the library's codes are, so
    2 and 3 mean "no such unit" and "open already" only for the code a failed BrvxCreate leaves
    globally; from a call on an open unit (an opening command's included) they are the unit's."""
    OPENING = "opening"
    UNIT_CALL = "unit call"


_CODE_CLASSES: Dict[int, CodeClass] = {
    SUCCEEDED: CodeClass.SUCCEEDED,
    SYSTEM_ERROR: CodeClass.UNIT_GONE, INVALID_DEVICE: CodeClass.UNIT_GONE,
    INVALID_ARGUMENT: CodeClass.BAD_ARGUMENT, INVALID_PORT: CodeClass.BAD_ARGUMENT,
    BAD_DIRECTION: CodeClass.BAD_ARGUMENT, DATA_NOT_ACCORD: CodeClass.BAD_ARGUMENT,
}
_OPENING_CLASSES: Dict[int, CodeClass] = {
    DEVICE_NOT_FOUND: CodeClass.UNIT_GONE, DEVICE_IN_USE: CodeClass.BUSY,
}


def classify(code: int, source: CodeSource = CodeSource.UNIT_CALL) -> CodeClass:
    """The class of a code the library reported, read where source says."""
    if source is CodeSource.OPENING and code in _OPENING_CLASSES:
        return _OPENING_CLASSES[code]
    return _CODE_CLASSES.get(code, CodeClass.UNIT_ERROR)


class BrevonixError(Exception):
    """A call failed. `code` is what BrvxGetLastError reported, `device` the unit number (or
    None for a failure recorded globally), `text` the code's text, `call` the library call and
    `code_class` what the code means (the subclasses UnitGone, UnitBusy, BadArgument and
    UnitError catch each class)."""

    def __init__(self, code: int, device: Optional[int], call: str,
                 source: CodeSource = CodeSource.UNIT_CALL):
        self.code = code
        self.device = device
        self.call = call
        self.source = source
        self.text = code_text(code)
        where = f"unit {device}: " if device is not None else ""
        super().__init__(f"{where}{call}: error {code} ({self.text})")

    @property
    def code_class(self) -> CodeClass:
        return classify(self.code, self.source)


class UnitGone(BrevonixError):
    """Codes 1 and 4, and 2 from BrvxCreate: the unit no longer answers, is not there or is not
    open; open it again once it is back."""


class UnitBusy(BrevonixError):
    """Code 3 from BrvxCreate: the unit is open already."""


class BadArgument(BrevonixError):
    """Codes 5 to 8: the arguments do not suit the call or the unit's state."""


class UnitError(BrevonixError):
    """Any other code: the unit's own status byte."""


class SystemFailure(UnitGone):
    """Code 1: a system call failed (a transfer to a unit that has gone, a thread...)."""


class DeviceNotFound(UnitGone):
    """Code 2: no device file could be opened."""


class DeviceInUse(UnitBusy):
    """Code 3: the unit is already open in this process."""


class InvalidDevice(UnitGone):
    """Code 4: device number 16 or more, or the unit is not open (or was pulled out)."""


class InvalidArgument(BadArgument):
    """Code 5: a null pointer or a value out of range."""


class InvalidPort(BadArgument):
    """Code 6: port 6 or more."""


class BadDirection(BadArgument):
    """Code 7: the unit refused to write a port that is an input."""


class DataNotAccord(BadArgument):
    """Code 8: read_filter_data could not read the trigger status."""


class UnitStatusError(UnitError):
    """Any other code: the unit's own status byte (1 to 255), unchanged."""


ERROR_CLASSES: Dict[int, Type[BrevonixError]] = {
    SYSTEM_ERROR: SystemFailure, DEVICE_NOT_FOUND: DeviceNotFound, DEVICE_IN_USE: DeviceInUse,
    INVALID_DEVICE: InvalidDevice, INVALID_ARGUMENT: InvalidArgument, INVALID_PORT: InvalidPort,
    BAD_DIRECTION: BadDirection, DATA_NOT_ACCORD: DataNotAccord,
}


def error_for(code: int, device: Optional[int], call: str,
              source: CodeSource = CodeSource.UNIT_CALL) -> BrevonixError:
    """The exception for a failed call: its code's own class, UnitStatusError for a unit's
    status byte (2 and 3 included, unless read after a failed BrvxCreate), and the base class for
    a failure reported with code 0."""
    if code == SUCCEEDED:
        return BrevonixError(code, device, call, source)
    kind = ERROR_CLASSES.get(code, UnitStatusError)
    if source is CodeSource.UNIT_CALL and code in _OPENING_CLASSES:
        kind = UnitStatusError
    return kind(code, device, call, source)
