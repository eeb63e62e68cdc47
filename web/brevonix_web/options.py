"""The command line of brevonix-web: what it serves, where, and to whom."""
from __future__ import annotations

import argparse
import grp
import ipaddress
import pwd
import sys
from dataclasses import dataclass, field
from typing import List, NoReturn, Optional, Sequence, Tuple

import brevonix
from brevonix.values import number_text

DEFAULT_LISTEN = "127.0.0.1:8480"
PROGRAM = "brevonix-web"


class UsageError(Exception):
    """A bad argument: the program says which and ends with exit code 2."""


@dataclass
class Options:
    host: str = "127.0.0.1"
    port: int = 8480
    units: Optional[List[int]] = None  # None: every unit present, following plug and unplug
    allow_writes: bool = False
    tls_cert: Optional[str] = None
    tls_key: Optional[str] = None
    password_file: Optional[str] = None
    names_file: Optional[str] = None
    admit_users: List[int] = field(default_factory=list)
    admit_groups: List[int] = field(default_factory=list)
    hash_password: Optional[str] = None
    queue_limit: int = 1024
    refresh_s: float = 1.0


def parse_listen(text: str) -> Tuple[str, int]:
    """HOST:PORT, [IPV6]:PORT; the host must be an IP address."""
    host, colon, port_text = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        address = ipaddress.ip_address(host)
        port = number_text(port_text, 65535) or -1
    except ValueError:
        port = -1
    if not colon or port < 1 or port > 65535:
        raise UsageError(f"--listen: '{text}' is not ADDRESS:PORT with a port 1-65535")
    return str(address), port


def parse_units(text: str) -> List[int]:
    """A comma-separated list of unit numbers 0 to MAX_DEVICES - 1, each written as the tools
    take numbers (decimal, or hexadecimal after 0x)."""
    units: List[int] = []
    for word in text.split(","):
        number = number_text(word, brevonix.MAX_DEVICES - 1)
        if number is None:
            raise UsageError(f"--units: '{word}' is not a unit number 0-{brevonix.MAX_DEVICES - 1}")
        if number not in units:
            units.append(number)
    return units


def _user_id(name: str) -> int:
    try:
        number = number_text(name, 0xFFFFFFFE)
        return number if number is not None else pwd.getpwnam(name).pw_uid
    except KeyError:
        raise UsageError(f"--admit-user: no user '{name}'") from None


def _group_id(name: str) -> int:
    try:
        number = number_text(name, 0xFFFFFFFE)
        return number if number is not None else grp.getgrnam(name).gr_gid
    except KeyError:
        raise UsageError(f"--admit-group: no group '{name}'") from None


def is_loopback(host: str) -> bool:
    return ipaddress.ip_address(host).is_loopback


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description="Serves a station's units on one web page.")
    add = parser.add_argument
    add("--listen", default=DEFAULT_LISTEN, metavar="ADDRESS:PORT",
        help=f"where to listen (default {DEFAULT_LISTEN}); any address but loopback needs "
             "--password-file and TLS")
    add("--units", metavar="LIST", help="the units shown, e.g. 0,2 (default: every unit present)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--read-only", dest="allow_writes", action="store_false",
                      help="pages only look (the default)")
    mode.add_argument("--allow-writes", dest="allow_writes", action="store_true",
                      help="pages may set directions, outputs, trigger conditions and the watchdog")
    parser.set_defaults(allow_writes=False)
    add("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate (PEM)")
    add("--tls-key", metavar="FILE", help="the certificate's private key (PEM)")
    add("--password-file", metavar="FILE", help="users and their hashed passwords (see --hash-password)")
    add("--names", metavar="FILE",
        help="names for units and ports (lines 'unit 0 = NAME', 'unit 0 PB = NAME'); read again "
             "on SIGHUP")
    add("--admit-user", nargs="+", default=[], metavar="USER",
        help="also admit local clients run by these users")
    add("--admit-group", nargs="+", default=[], metavar="GROUP",
        help="also admit local clients run by members of these groups")
    add("--page-queue", default="1024", metavar="N",
        help="messages a page may fall behind before it loses some (default 1024)")
    add("--hash-password", metavar="NAME",
        help="read a password on standard input, print its password-file line and exit")
    add("--version", action="version", version=f"{PROGRAM} {brevonix.__version__}")
    return parser


def parse(arguments: Sequence[str]) -> Options:
    """The options, checked; raises UsageError for a bad one."""
    given = _parser().parse_args(list(arguments))
    host, port = parse_listen(given.listen)
    options = Options(host=host, port=port, allow_writes=given.allow_writes,
                      tls_cert=given.tls_cert, tls_key=given.tls_key,
                      password_file=given.password_file, hash_password=given.hash_password,
                      names_file=given.names)
    options.units = parse_units(given.units) if given.units is not None else None
    queue_limit = number_text(given.page_queue, 1000000)
    if queue_limit is None or queue_limit < 1:
        raise UsageError(f"--page-queue: '{given.page_queue}' is not a number 1-1000000")
    options.queue_limit = queue_limit
    options.admit_users = [_user_id(name) for name in given.admit_user]
    options.admit_groups = [_group_id(name) for name in given.admit_group]
    if bool(options.tls_cert) != bool(options.tls_key):
        raise UsageError("--tls-cert and --tls-key go together")
    if not is_loopback(host) and not (options.password_file and options.tls_cert):
        raise UsageError(f"--listen {given.listen} is not a loopback address: serving other hosts "
                         "needs --password-file and --tls-cert/--tls-key (passwords never travel "
                         "in clear text)")
    return options


def usage_exit(error: UsageError) -> NoReturn:
    print(f"{PROGRAM}: {error}\nRun with --help for the options.", file=sys.stderr)
    sys.exit(2)
