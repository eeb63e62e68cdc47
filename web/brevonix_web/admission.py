"""Who may connect, as the Modbus gateway decides it. A client on this host (its connection is in
this network namespace's TCP tables) is known by the user who owns its socket, and admitted only
when that is the server's own user, root, a member of the station namespace's group, or a user or
group named with --admit-user / --admit-group. A loopback client whose socket cannot be found is
refused. A client on another host is judged by the password (the server then needs one)."""
from __future__ import annotations

import ipaddress
import os
import pwd
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List, Optional, Tuple

from brevonix.driver import namespace_directory

TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


@dataclass(frozen=True)
class Verdict:
    admitted: bool
    local: bool
    who: str  # "user alice (1001)", "remote"
    why: str = ""


def _address(hex_text: str) -> Tuple[ipaddress._BaseAddress, int]:
    address, port = hex_text.split(":")
    raw = bytes.fromhex(address)
    # The kernel prints each 32-bit word in host (little-endian) order.
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return ipaddress.ip_address(words), int(port, 16)


def _plain(address: ipaddress._BaseAddress) -> ipaddress._BaseAddress:
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped if mapped is not None else address


def socket_owner(peer: Tuple[str, int], ours: Tuple[str, int],
                 tables: Iterable[str] = TABLES) -> Optional[int]:
    """The uid owning the socket whose local end is `peer` and remote end `ours`, or None."""
    want_peer = (_plain(ipaddress.ip_address(peer[0])), peer[1])
    want_ours = (_plain(ipaddress.ip_address(ours[0])), ours[1])
    for table in tables:
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote = _address(fields[1]), _address(fields[2])
            if (_plain(local[0]), local[1]) == want_peer and (_plain(remote[0]), remote[1]) == want_ours:
                return int(fields[7])
    return None


def station_group() -> Optional[int]:
    """The group of the namespace directory when it is a station's (setgid), else None."""
    try:
        info = namespace_directory().stat()
    except OSError:
        return None
    return info.st_gid if info.st_mode & stat.S_ISGID else None


def _groups_of(uid: int) -> Tuple[str, List[int]]:
    try:
        entry = pwd.getpwuid(uid)
    except KeyError:
        return "", []
    return entry.pw_name, os.getgrouplist(entry.pw_name, entry.pw_gid)


@dataclass
class Rules:
    users: List[int]
    groups: List[int]

    def judge(self, peer: Tuple[str, int], ours: Tuple[str, int]) -> Verdict:
        uid = socket_owner(peer, ours)
        if uid is None:
            if _plain(ipaddress.ip_address(peer[0])).is_loopback:
                return Verdict(False, True, "local", "its owner cannot be told")
            return Verdict(True, False, "remote")
        name, groups = _groups_of(uid)
        who = f"user {name + ' ' if name else ''}({uid})"
        if uid in (os.geteuid(), 0) or uid in self.users:
            return Verdict(True, True, who)
        station = station_group()
        if any(group in groups for group in self.groups) or (station is not None and station in groups):
            return Verdict(True, True, who)
        if station is not None:
            why = ("not the server's user, root, a member of the station's group or admitted by "
                   "--admit-user or --admit-group")
        else:
            why = ("not the server's user, root, or admitted by --admit-user or --admit-group "
                   "(the namespace is private)")
        return Verdict(False, True, who, why)
