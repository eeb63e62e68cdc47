"""What some calls of a unit answer with: plain records."""
from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class DevInfo:
    """The identification record: block sizes and the buffer's size in bytes, and its texts."""
    command_block_size: int
    status_block_size: int
    buffer_size: int
    vendor: str
    device: str
    version: str


@dataclass(frozen=True)
class WatchdogStatus:
    running: bool
    timed_out: bool
    raw: int


def text_of(raw: bytes) -> str:
    """A fixed-width text of the record: up to its first NUL, without trailing blanks."""
    return raw.split(b"\0", 1)[0].decode("ascii", "replace").rstrip(" ")
