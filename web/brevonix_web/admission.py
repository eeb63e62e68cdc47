"""Who may connect, by the rule the Modbus gateway applies (gateway/admission_rule.cpp holds the
same rule; tests/admission/cases.txt is the table of cases both are held to).

A client on this host (the kernel's socket diagnostics find its own socket by the connection's
four addresses) is known by the user who owns that socket, and admitted only when that is the
server's own user, root, a member of the station namespace's group, or a user or group named with
--admit-user / --admit-group. A client from a loopback address or one of our own whose socket
cannot be found, or whose socket is closed already (the kernel then reports uid 0, which must not
read as root), is refused. A client on another host is admitted only when something else judges
it: here the password file; without one it is refused."""
from __future__ import annotations

import errno
import ipaddress
import os
import pwd
import socket
import stat
import struct
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple, Union

from brevonix.driver import namespace_directory

Address = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]

# What the kernel's socket diagnostics (NETLINK_SOCK_DIAG) say about the peer's socket.
SOCKET_NONE = "none"        # no such socket in this network namespace
SOCKET_LIVE = "live"        # the peer's connected socket, with its owner
SOCKET_CLOSED = "closed"    # found, but its process has closed it: no owner
SOCKET_OTHER = "other"      # the kernel answered with another socket (a listener, ...)
SOCKET_ERROR = "error"      # the diagnostics failed or are unavailable
# Where the peer's address is.
PLACE_LOOPBACK, PLACE_OWN, PLACE_OTHER = "loopback", "own", "other"

_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NLMSG_ERROR = 2
_TCP_LISTEN = 10
_NO_COOKIE = 0xFFFFFFFF
_HEADER = struct.Struct("=IHHII")             # nlmsghdr
_REQUEST = struct.Struct("=BBBBI2s2s16s16sIII")  # inet_diag_req_v2 with its inet_diag_sockid
_MESSAGE = struct.Struct("=BBBB2s2s16s16sIIIIIIII")  # inet_diag_msg


@dataclass(frozen=True)
class Peer:
    """The facts the rule judges: what the kernel says of the peer's socket, and where the peer's
    address is."""
    socket: str
    place: str
    uid: int = 0
    why: str = ""


@dataclass(frozen=True)
class Verdict:
    admitted: bool
    local: bool
    who: str  # "user alice (1001)", "remote", "local"
    why: str = ""


@dataclass
class Rules:
    users: List[int]
    groups: List[int]
    server_uid: int = field(default_factory=os.geteuid)


def decide(peer: Peer, groups_of_peer: Sequence[int], rules: Rules, station: Optional[int],
           remote_checked: bool, name: str = "") -> Verdict:
    """The rule itself, on facts already gathered (the table of cases runs it as it is)."""
    if peer.socket == SOCKET_NONE and peer.place == PLACE_OTHER:
        if remote_checked:
            return Verdict(True, False, "remote")
        return Verdict(False, False, "remote", "a client of another host, and this server has "
                       "no password file to judge it by")
    if peer.socket != SOCKET_LIVE:
        why = {SOCKET_NONE: "its socket is gone already", SOCKET_CLOSED: "its socket is closed "
               "already", SOCKET_OTHER: "the kernel found another socket"}.get(peer.socket, peer.why)
        return Verdict(False, True, "local", f"its owner cannot be told: {why}")
    uid = peer.uid
    who = f"user {name + ' ' if name else ''}({uid})"
    if uid in (rules.server_uid, 0) or uid in rules.users:
        return Verdict(True, True, who)
    if any(group in groups_of_peer for group in rules.groups):
        return Verdict(True, True, who)
    if station is not None and station in groups_of_peer:
        return Verdict(True, True, who)
    if station is not None:
        why = ("not the server's user, root, a member of the station's group or admitted by "
               "--admit-user or --admit-group")
    else:
        why = ("not the server's user, root, or admitted by --admit-user or --admit-group "
               "(the namespace is private)")
    return Verdict(False, True, who, why)


def _plain(address: Address) -> Address:
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped if mapped is not None else address


def _packed(address: Address) -> bytes:
    return address.packed.ljust(16, b"\0")


def place_of(peer: Address, ours: Address) -> str:
    if peer.is_loopback:
        return PLACE_LOOPBACK
    return PLACE_OWN if peer == ours else PLACE_OTHER


def find_peer(peer: Tuple[str, int], ours: Tuple[str, int]) -> Peer:
    """Asks the kernel for the socket whose own end is `peer` and whose other end is `ours`."""
    theirs_address = _plain(ipaddress.ip_address(peer[0].split("%")[0]))
    ours_address = _plain(ipaddress.ip_address(ours[0].split("%")[0]))
    place = place_of(theirs_address, ours_address)
    if theirs_address.version != ours_address.version:
        return Peer(SOCKET_ERROR, place, why="its addresses are of two families")
    family = socket.AF_INET if theirs_address.version == 4 else socket.AF_INET6
    request = _REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF,
                            struct.pack(">H", peer[1]), struct.pack(">H", ours[1]),
                            _packed(theirs_address), _packed(ours_address), 0, _NO_COOKIE,
                            _NO_COOKIE)
    header = _HEADER.pack(_HEADER.size + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 1, 0)
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC,
                           _NETLINK_SOCK_DIAG) as netlink:
            netlink.settimeout(1.0)
            netlink.sendto(header + request, (0, 0))
            answer = netlink.recv(8192)
    except OSError as error:
        return Peer(SOCKET_ERROR, place, why=f"socket diagnostics unavailable: {error.strerror or error}")
    return _peer_from_answer(answer, place, peer[1], ours[1], theirs_address, ours_address)


def _peer_from_answer(answer: bytes, place: str, peer_port: int, our_port: int,
                      theirs: Address, ours: Address) -> Peer:
    if len(answer) < _HEADER.size + 4:
        return Peer(SOCKET_ERROR, place, why="socket diagnostics answered nothing readable")
    length, kind, _, _, _ = _HEADER.unpack_from(answer)
    if kind == _NLMSG_ERROR:
        (code,) = struct.unpack_from("=i", answer, _HEADER.size)
        if code == -errno.ENOENT:
            return Peer(SOCKET_NONE, place)
        return Peer(SOCKET_ERROR, place, why=f"socket diagnostics failed: {os.strerror(-code)}")
    if kind != _SOCK_DIAG_BY_FAMILY or len(answer) < _HEADER.size + _MESSAGE.size:
        return Peer(SOCKET_ERROR, place, why="socket diagnostics answered nothing readable")
    fields = _MESSAGE.unpack_from(answer, _HEADER.size)
    family, state, sport, dport, src, dst = fields[0], fields[1], fields[4], fields[5], fields[6], fields[7]
    uid, inode = fields[-2], fields[-1]

    def address(raw: bytes) -> Address:
        return _plain(ipaddress.ip_address(raw[:4] if family == socket.AF_INET else raw))

    same = (struct.unpack(">H", sport)[0] == peer_port and struct.unpack(">H", dport)[0] == our_port
            and address(src) == theirs and address(dst) == ours)
    if not same or state == _TCP_LISTEN:
        return Peer(SOCKET_OTHER, place)
    if inode == 0:  # closed or timed-wait: the kernel reports no owner, and 0 would read as root
        return Peer(SOCKET_CLOSED, place)
    return Peer(SOCKET_LIVE, place, uid=uid)


def station_group() -> Optional[int]:
    """The group of the namespace directory when it is a station's (a setgid directory of one of
    our groups, not writable by others), else None."""
    try:
        info = namespace_directory().stat()
    except OSError:
        return None
    if not stat.S_ISDIR(info.st_mode) or not info.st_mode & stat.S_ISGID or info.st_mode & stat.S_IWOTH:
        return None
    return info.st_gid if info.st_gid in os.getgroups() or info.st_gid == os.getegid() else None


def account_of(uid: int) -> Tuple[str, List[int]]:
    """The user's name and groups as the user database records them (a TCP peer carries none)."""
    try:
        entry = pwd.getpwuid(uid)
    except KeyError:
        return "", []
    return entry.pw_name, os.getgrouplist(entry.pw_name, entry.pw_gid)


def judge(rules: Rules, peer_address: Tuple[str, int], our_address: Tuple[str, int],
          remote_checked: bool) -> Verdict:
    """The verdict for an accepted connection, by its two ends."""
    peer = find_peer(peer_address, our_address)
    name, groups = account_of(peer.uid) if peer.socket == SOCKET_LIVE else ("", [])
    return decide(peer, groups, rules, station_group(), remote_checked, name)
