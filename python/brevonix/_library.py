"""Finding and binding the shared libraries: the device library and the platform library that
carries the C event API. Loaded on first use, not at import, so that a program (or the pytest
plugin) can choose its namespace first."""
from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
import threading
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

LIBRARY_VARIABLE = "BREVONIX_LIBRARY"
LIBRARY_SONAME = "libbrevonix.so.1"
PLATFORM_SONAME = "libbrevonix-platform.so.1"

_lock = threading.Lock()
_bound: Optional["Bound"] = None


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


def installation() -> Any:
    """The module `cmake --install` writes beside the package (LIBDIR, BINDIR), or None."""
    try:
        return importlib.import_module(f"{__package__}._install")
    except ImportError:
        return None


def _installed_library() -> Optional[str]:
    """Where `cmake --install` put the library, when this package was installed with it."""
    installed = installation()
    if installed is None:
        return None
    candidate = Path(installed.LIBDIR) / LIBRARY_SONAME
    return str(candidate) if candidate.exists() else None


def library_path() -> str:
    """The library this package loads: $BREVONIX_LIBRARY, else the installed prefix's, else the
    name the dynamic loader resolves (LD_LIBRARY_PATH, the cache, the system folders)."""
    chosen = os.environ.get(LIBRARY_VARIABLE)
    if chosen:
        return chosen
    return _installed_library() or ctypes.util.find_library("brevonix") or LIBRARY_SONAME


_u8, _u16, _u32, _i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
_P = ctypes.POINTER

_DEVICE_CALLS = {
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

_EVENT_CALLS = {
    "brvx_event_queue_new": ([_u32], ctypes.c_void_p),
    "brvx_event_queue_free": ([ctypes.c_void_p], None),
    "brvx_event_queue_window": ([ctypes.c_void_p], ctypes.c_void_p),
    "brvx_event_queue_fd": ([ctypes.c_void_p], ctypes.c_int),
    "brvx_event_queue_read": ([ctypes.c_void_p, _P(BrvxEvent), _u32, ctypes.c_int], ctypes.c_int),
    "brvx_event_queue_lost": ([ctypes.c_void_p], ctypes.c_uint64),
    "brvx_platform_last_error": ([], _u32),
}


class Bound:
    """The two libraries with every call given its C signature: each call is an attribute of its
    own name."""

    def __getattr__(self, name: str) -> Any:  # the calls, set in __init__
        raise AttributeError(name)

    def __init__(self, path: str):
        self.path = path
        try:
            self.device = ctypes.CDLL(path)
        except OSError as error:
            raise OSError(
                f"cannot load the BREVONIX library {path!r} ({error}); set {LIBRARY_VARIABLE} "
                f"to the path of {LIBRARY_SONAME}, or install the SDK where the dynamic loader "
                f"finds it") from error
        # Loaded already as the device library's dependency; this finds that same copy.
        self.platform = ctypes.CDLL(PLATFORM_SONAME)
        tables: Tuple[Tuple[ctypes.CDLL, Dict[str, Any]], ...] = (
            (self.device, _DEVICE_CALLS), (self.platform, _EVENT_CALLS))
        for library, calls in tables:
            for name, (arguments, result) in calls.items():
                function = getattr(library, name)
                function.argtypes = arguments
                function.restype = result
                setattr(self, name, function)


def bound() -> Bound:
    """The libraries, loaded on first use."""
    global _bound
    with _lock:
        if _bound is None:
            _bound = Bound(library_path())
        return _bound
