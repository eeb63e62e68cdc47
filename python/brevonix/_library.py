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
from typing import Any, Optional, Tuple

from ._header import DEVICE_CALLS, EVENT_CALLS, Signatures

LIBRARY_VARIABLE = "BREVONIX_LIBRARY"
LIBRARY_SONAME = "libbrevonix.so.1"
PLATFORM_SONAME = "libbrevonix-platform.so.1"

_lock = threading.Lock()
_bound: Optional["Bound"] = None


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
        tables: Tuple[Tuple[ctypes.CDLL, Signatures], ...] = (
            (self.device, DEVICE_CALLS), (self.platform, EVENT_CALLS))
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
