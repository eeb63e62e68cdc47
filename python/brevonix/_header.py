"""What the package takes from the C headers, in one place: the named constants of brevonix.h (with
brevonix_facts.h, which it includes) and brevonix_events.h (each under its C name without the
BRVX_ prefix), the version macros as functions, the structures, and the C signature of every call
the package binds. Every other module imports them from here, and the test suite holds this
module against the headers."""
from __future__ import annotations

import ctypes
from typing import Any, Dict, List, Tuple

# brevonix_facts.h (which brevonix.h includes) and brevonix.h: units, ports, trigger modes, code
# limits, status bits, buffer widths, the event message.
ANY_DEVICE = 0xFFFF
MAX_DEVICES = 16
PORT_COUNT = 6
PINS_PER_PORT = 8
ALL_PORTS = 0x3F
TRG_NON = 0
TRG_ALT = 1
TRG_AND = 2
TRG_OR = 3
MAX_WDT_CYCLE = 5
MAX_FILTER_INTERVAL = 5
WDT_RUNNING = 0x01
WDT_TIMED_OUT = 0x02
TRIGGER_MESSAGE = 0x2000
WIDTH_8 = 0
WIDTH_16 = 1
WIDTH_32 = 2


# brevonix.h: the packing of BrvxGetVersion's values, as the macros BRVX_VERSION_PACK,
# BRVX_VERSION_MAJOR and BRVX_VERSION_MINOR write it (their names in lower case here).
def version_pack(major: int, minor: int) -> int:
    major, minor = major & 0xFFFFFFFF, minor & 0xFFFFFFFF
    return (major // 10 % 256) << 24 | (major % 10) << 16 | (minor // 10 % 256) << 8 | minor % 10


def version_major(packed: int) -> int:
    packed &= 0xFFFFFFFF
    return (packed >> 24) % 256 * 10 + (packed >> 16) % 256


def version_minor(packed: int) -> int:
    packed &= 0xFFFFFFFF
    return (packed >> 8) % 256 * 10 + packed % 256


# brevonix.h: the library's codes (a unit's own status byte is stored in the same place).
SUCCEEDED = 0
SYSTEM_ERROR = 1
DEVICE_NOT_FOUND = 2
DEVICE_IN_USE = 3
INVALID_DEVICE = 4
INVALID_ARGUMENT = 5
INVALID_PORT = 6
BAD_DIRECTION = 7
DATA_NOT_ACCORD = 8

# brevonix_events.h: device-change records, the platform's codes, the queue's limit.
EVENT_DEVICE_CHANGE = 0x0219
EVENT_DEVICE_ARRIVAL = 0x8000
EVENT_DEVICE_REMOVAL = 0x8004
EVENT_ERROR_NO_MEMORY = 12
EVENT_ERROR_INVALID_ARGUMENT = 22
EVENT_ERROR_NO_DESCRIPTOR = 24
EVENT_ERROR_INVALID_HANDLE = 1400
EVENT_QUEUE_MAX_CAPACITY = 1048576


class BrvxDevInfo(ctypes.Structure):
    _fields_ = [("cbCdb", ctypes.c_uint16), ("cbSdb", ctypes.c_uint16),
                ("cbBuff", ctypes.c_uint32), ("sVen", ctypes.c_char * 8),
                ("sDev", ctypes.c_char * 16), ("sVer", ctypes.c_char * 4)]


class BrvxTrgCond(ctypes.Structure):
    _fields_ = [("mode", ctypes.c_uint8), ("mask", ctypes.c_uint8), ("data", ctypes.c_uint8)]


class BrvxEvent(ctypes.Structure):
    _fields_ = [("message", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("wparam", ctypes.c_uint64), ("lparam", ctypes.c_int64),
                ("sequence", ctypes.c_uint64), ("timestamp_ns", ctypes.c_uint64)]


_u8, _u16, _u32, _i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
_P = ctypes.POINTER
Signatures = Dict[str, Tuple[List[Any], Any]]

# Every call brevonix.h exports: {name: ([argument types], result type)}.
DEVICE_CALLS: Signatures = {
    "brvx_init": ([], _i32),
    "brvx_done": ([], _i32),
    "BrvxGetVersion": ([_P(_u32), _P(_u32)], _i32),
    "BrvxGetLastError": ([_u32], _i32),
    "BrvxCreate": ([_P(_u16), ctypes.c_void_p, _u32], _i32),
    "BrvxClose": ([_u32], _i32),
    "BrvxGetDevInfo": ([_u32, _P(BrvxDevInfo)], _i32),
    "BrvxGetUnitType": ([_u32, _P(_u32)], _i32),
    "BrvxGetSwitchValue": ([_u32, _P(_u32)], _i32),
    "BrvxGetDirections": ([_u32, _P(_u32)], _i32),
    "BrvxSetDirections": ([_u32, _u32], _i32),
    "BrvxInPort": ([_u32, _u32, _P(_u8)], _i32),
    "BrvxOutPort": ([_u32, _u32, _u32], _i32),
    "brvx_peekb": ([_u32, _u32, _P(_u8)], _i32),
    "brvx_pokeb": ([_u32, _u32, _u32], _i32),
    "brvx_read_buff": ([_u32, _u32, _u32, ctypes.c_void_p, _u32], _i32),
    "brvx_write_buff": ([_u32, _u32, _u32, ctypes.c_void_p, _u32], _i32),
    "brvx_read_echo": ([_u32, _u32, ctypes.c_void_p], _i32),
    "brvx_write_echo": ([_u32, _u32, ctypes.c_void_p], _i32),
    "BrvxSetWdt": ([_u32, _u8], _i32),
    "BrvxResetWdt": ([_u32], _i32),
    "BrvxSetDefaultOutput": ([_u32, _u32, _u8], _i32),
    "BrvxGetWdtStatus": ([_u32, _P(_u8)], _i32),
    "BrvxSetTrgCond": ([_u32, _u32, _P(BrvxTrgCond)], _i32),
    "BrvxSetFilter": ([_u32, _u8, _u8], _i32),
    "BrvxReadFilterData": ([_u32, _u32, _P(_u8)], _i32),
}

# The calls of brevonix_events.h the package uses (not the callback windows).
EVENT_CALLS: Signatures = {
    "brvx_event_queue_new": ([_u32], ctypes.c_void_p),
    "brvx_event_queue_free": ([ctypes.c_void_p], None),
    "brvx_event_queue_window": ([ctypes.c_void_p], ctypes.c_void_p),
    "brvx_event_queue_fd": ([ctypes.c_void_p], ctypes.c_int),
    "brvx_event_queue_read": ([ctypes.c_void_p, _P(BrvxEvent), _u32, ctypes.c_int], ctypes.c_int),
    "brvx_event_queue_lost": ([ctypes.c_void_p], ctypes.c_uint64),
    "brvx_platform_last_error": ([], _u32),
}
