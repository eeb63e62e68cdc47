"""Who has each unit open, as the unit driver tells it on its control channel.

    for unit in brevonix.units():
        for opener in unit.openers:
            print(unit.number, opener.pid, opener.program, opener.waiting_ms, opener.idle_ms)

The driver knows every connection to a unit's device file: each program that has the unit open
(one connection per process and unit) is one opener.
"""
from __future__ import annotations

import grp
import os
import socket
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

CONTROL_SOCKET = "brevonix-unitsim.control"
REPLY_TIMEOUT_S = 2.0


@dataclass(frozen=True)
class Opener:
    """One program with a unit open: its process id and user id, its program name (None when the
    driver could not look), how long its current exchange has been waiting for it in
    milliseconds (None while none is open) and how long it has been idle since its last
    exchange (None while one is open). A program stopped or stuck in the middle of an exchange
    shows a growing `waiting_ms`; one that stopped between exchanges a growing `idle_ms`."""
    pid: int
    uid: int
    program: Optional[str]
    waiting_ms: Optional[int]
    idle_ms: Optional[int]


@dataclass(frozen=True)
class UnitOpeners:
    """A unit the driver serves, by `number`, and the programs that have it open."""
    number: int
    openers: Tuple[Opener, ...]


def namespace_directory() -> Path:
    """Where device files live: $BREVONIX_NAMESPACE, else $XDG_RUNTIME_DIR/brevonix, else
    /tmp/brevonix-UID (as the library finds it)."""
    chosen = os.environ.get("BREVONIX_NAMESPACE")
    if chosen:
        return Path(chosen)
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return Path(runtime) / "brevonix"
    return Path(f"/tmp/brevonix-{os.getuid()}")


def _group_name(gid: int) -> str:
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def _refusal(directory: Path) -> Optional[str]:
    """Why the library would refuse the directory, None when it would not: it must be ours and
    closed to others, or a station (setgid, closed to others) of one of our groups."""
    info = directory.lstat()
    if not stat.S_ISDIR(info.st_mode):
        return "is not a directory"
    if info.st_mode & stat.S_IWOTH:
        return "is writable by others"
    if info.st_uid == os.getuid() and not info.st_mode & stat.S_IWGRP:
        return None
    if info.st_mode & stat.S_ISGID:
        if info.st_gid in os.getgroups() or info.st_gid == os.getgid():
            return None
        group = _group_name(info.st_gid)
        return (f"is the station namespace of group {group}, and you are not a member of it "
                f"(ask to be added to {group}, then log in again)")
    if info.st_uid != os.getuid():
        return f"belongs to user {info.st_uid}, not to you, and is not a station namespace"
    return "is writable by its group without being a station namespace (setgid, mode 2770)"


def _optional_ms(word: str) -> Optional[int]:
    return None if word == "-" else int(word)


def parse_openers(reply: str) -> List[UnitOpeners]:
    """The driver's reply to "openers" (after its "ok" line) as records, by unit number."""
    found: Dict[int, List[Opener]] = {}
    for line in reply.splitlines():
        words = line.split(" ", 7)
        if words[0] == "unit" and len(words) >= 2:
            found.setdefault(int(words[1]), [])
        elif words[0] == "opener" and len(words) == 8:
            _, unit, _connection, pid, uid, waiting, idle, program = words
            found.setdefault(int(unit), []).append(Opener(
                pid=int(pid), uid=int(uid), program=None if program == "-" else program,
                waiting_ms=_optional_ms(waiting), idle_ms=_optional_ms(idle)))
    return [UnitOpeners(number, tuple(openers)) for number, openers in sorted(found.items())]


def units() -> List[UnitOpeners]:
    """Every unit the driver serves and who has it open. Raises OSError when no driver answers
    in this namespace."""
    directory = namespace_directory()
    refusal = _refusal(directory)
    if refusal:
        raise PermissionError(f"the namespace directory {directory} {refusal}")
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as control:
        control.settimeout(REPLY_TIMEOUT_S)
        control.connect(str(directory / CONTROL_SOCKET))
        control.send(b"openers")
        reply = control.recv(1 << 20).decode("ascii", "replace")
    if not reply.startswith("ok\n"):
        raise OSError(f"the unit driver refused the request: {reply.strip()}")
    return parse_openers(reply[3:])
