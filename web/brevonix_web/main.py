"""brevonix-web's startup: options, password file, TLS, the namespace, then serving until SIGINT or
SIGTERM."""
from __future__ import annotations

import asyncio
import getpass
import logging
import os
import signal
import socket
import ssl
import sys
from typing import List, Optional

from aiohttp import web

import brevonix
from brevonix.values import number_text

from . import options as cli
from .admission import Rules
from .door import IDLE_TIMEOUT_S, Door, RequestLog, ShortLog, short_exception_handler
from .fanout import Fanout
from .hub import Hub
from .names import Names, NamesFileError
from .names import load as load_names
from .passwords import PasswordFileError, Passwords, load, make_line, secret_file_refusal
from .routes import Site

log = logging.getLogger("brevonix-web")


def _hash_password(name: str) -> int:
    """Prints the password-file line for a password read from standard input (asked twice on a
    terminal)."""
    if sys.stdin.isatty():
        password = getpass.getpass(f"password for {name}: ")
        if getpass.getpass("again: ") != password:
            print("brevonix-web: the two passwords differ", file=sys.stderr)
            return 1
    else:
        password = sys.stdin.readline().rstrip("\n")
    if not password:
        print("brevonix-web: an empty password", file=sys.stderr)
        return 1
    try:
        print(make_line(name, password))
    except ValueError as error:
        print(f"brevonix-web: {error}", file=sys.stderr)
        return 2
    return 0


def _tls(options: cli.Options) -> Optional[ssl.SSLContext]:
    if not options.tls_cert:
        return None
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        assert options.tls_key is not None
        refusal = secret_file_refusal(os.stat(options.tls_key), options.tls_key,
                                      others_may_read=False)
        if refusal:
            raise cli.UsageError(f"--tls-key: {refusal}")
        context.load_cert_chain(options.tls_cert, options.tls_key)
    except (OSError, ssl.SSLError) as error:
        raise cli.UsageError(f"--tls-cert/--tls-key: cannot load them: {error}") from None
    return context


def _notify(state: str) -> None:
    """Tells the service manager (when it started us) our state."""
    address = os.environ.get("NOTIFY_SOCKET")
    if not address:
        return
    if address.startswith("@"):
        address = "\0" + address[1:]
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.sendto(state.encode(), address)


def _watchdog_interval() -> Optional[float]:
    """Half the service manager's watchdog interval when it asks us (WatchdogSec=), else None."""
    usec, pid = os.environ.get("WATCHDOG_USEC", ""), os.environ.get("WATCHDOG_PID", "")
    interval = number_text(usec, 1 << 62)
    if not interval or (pid and pid != str(os.getpid())):
        return None
    return interval / 2e6


async def _keep_watchdog(interval: float) -> None:
    """Pings from the event loop itself: a loop that stops serving stops pinging."""
    while True:
        _notify("WATCHDOG=1")
        await asyncio.sleep(interval)


def _listen(options: cli.Options) -> socket.socket:
    """The listening socket, made before any unit is opened: a server that cannot listen leaves
    every unit as it was."""
    family = socket.AF_INET6 if ":" in options.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        listener.bind((options.host, options.port))
        listener.listen(128)
        listener.setblocking(False)
    except OSError:
        listener.close()
        raise
    return listener


def _read_names_again(path: Optional[str], hub: Hub) -> None:
    """SIGHUP: the names file read again; a bad one leaves the names as they were (and without
    --names the signal only says so: it never ends the server)."""
    if not path:
        log.info("SIGHUP: no names file to read again (--names)")
        return
    try:
        names = load_names(path)
    except NamesFileError as error:
        log.error("names not read again, the old ones kept: %s", error)
        return
    log.info("names read again from %s", path)
    hub.rename(names)


async def _serve(options: cli.Options, passwords: Optional[Passwords], names: Names) -> int:
    try:
        listener = _listen(options)
    except OSError as error:
        print(f"brevonix-web: cannot listen on {options.host}:{options.port}: {error.strerror}",
              file=sys.stderr)
        return 1
    loop = asyncio.get_running_loop()
    short = ShortLog()
    loop.set_exception_handler(short_exception_handler(short))
    tls = _tls(options)
    door = Door(Rules(options.admit_users, options.admit_groups), passwords is not None, short,
                tls)
    hub = Hub(options.units, Fanout(options.queue_limit), options.allow_writes, options.refresh_s,
              names)
    # At once: SIGHUP's default would end the server (systemd may reload it while it starts).
    loop.add_signal_handler(signal.SIGHUP, _read_names_again, options.names_file, hub)
    try:
        await hub.start()
    except PermissionError as error:
        listener.close()
        print(f"brevonix-web: {error}", file=sys.stderr)
        return 1
    site = Site(hub, door, passwords, tls is not None)
    runner = web.AppRunner(site.application(), access_log=None, handle_signals=False,
                           keepalive_timeout=IDLE_TIMEOUT_S, logger=RequestLog(short))
    await runner.setup()
    assert runner.server is not None
    # TLS is started by the door, once a connection is admitted.
    server = await loop.create_server(door.protocol(runner.server), sock=listener)
    scheme = "https" if options.tls_cert else "http"
    host = f"[{options.host}]" if ":" in options.host else options.host
    log.info("serving %s://%s:%d/ (%s)", scheme, host, options.port,
             "writes allowed" if options.allow_writes else "read-only")
    _notify(f"READY=1\nSTATUS=serving {scheme}://{host}:{options.port}/")
    interval = _watchdog_interval()
    watchdog = asyncio.create_task(_keep_watchdog(interval)) if interval else None
    stop = asyncio.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stop.set)
    await stop.wait()
    _notify("STOPPING=1")
    if watchdog is not None:
        watchdog.cancel()
        await asyncio.gather(watchdog, return_exceptions=True)
    server.close()
    await runner.cleanup()
    await hub.stop()
    return 0


def _stdout_is_journal() -> bool:
    """JOURNAL_STREAM is "DEVICE:INODE" of the stream the journal gave us; a child may inherit it
    with its output going elsewhere, so it counts only when standard output is that stream."""
    device, _, inode = os.environ.get("JOURNAL_STREAM", "").partition(":")
    if not (device.isdigit() and inode.isdigit()):
        return False
    try:
        info = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError):
        return False
    return (info.st_dev, info.st_ino) == (int(device), int(inode))


class _JournalFormatter(logging.Formatter):
    """The journal stamps each line itself and reads its priority from a "<N>" prefix (syslog's
    numbers), as the other services write them."""
    PRIORITIES = {logging.DEBUG: 7, logging.INFO: 6, logging.WARNING: 4, logging.ERROR: 3,
                  logging.CRITICAL: 2}

    def format(self, record: logging.LogRecord) -> str:
        return f"<{self.PRIORITIES.get(record.levelno, 6)}>{super().format(record)}"


def _log_to_stdout() -> None:
    handler = logging.StreamHandler(sys.stdout)
    if _stdout_is_journal():
        handler.setFormatter(_JournalFormatter("%(message)s"))
    else:
        handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    logging.basicConfig(level=logging.INFO, handlers=[handler])


def main(arguments: Optional[List[str]] = None) -> int:
    try:  # as the unit driver lists openers, whichever way Python was started
        with open("/proc/self/comm", "w") as comm:
            comm.write(cli.PROGRAM)
    except OSError:
        pass
    _log_to_stdout()
    try:
        options = cli.parse(sys.argv[1:] if arguments is None else arguments)
        if options.hash_password is not None:
            return _hash_password(options.hash_password)
        passwords = Passwords(load(options.password_file)) if options.password_file else None
        names = load_names(options.names_file) if options.names_file else Names()
        _tls(options)
    except cli.UsageError as error:
        cli.usage_exit(error)
    except PasswordFileError as error:
        cli.usage_exit(cli.UsageError(f"--password-file: {error}"))
    except NamesFileError as error:
        cli.usage_exit(cli.UsageError(f"--names: {error}"))
    return asyncio.run(_serve(options, passwords, names))
