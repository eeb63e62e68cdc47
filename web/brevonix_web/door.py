"""The door: every connection is judged when it is accepted, before any of its bytes is read (and
before any TLS handshake). A refused one gets its one-line refusal (over TLS: none) and is closed;
an admitted one is handed to the HTTP server, but must send a whole request head within
HEADER_TIMEOUT_S and may hold at most CONNECTIONS_PER_CLIENT connections at once (per local user,
or per address for other hosts). What goes wrong at the door or in a request is logged as one
short line, rate-limited per kind, so that a flood of them neither fills the journal nor drowns
the lines that matter."""
from __future__ import annotations

import asyncio
import logging
import ssl
import time
import weakref
from typing import Any, Callable, Dict, List, Optional, Tuple

from aiohttp.http_exceptions import HttpProcessingError

from .admission import Rules, Verdict, judge

log = logging.getLogger("brevonix-web")

HEADER_TIMEOUT_S = 10.0  # from accepting a connection to the end of its first request's head
IDLE_TIMEOUT_S = 10.0  # a kept-alive connection with no request (or half a one) after a response
CONNECTIONS_PER_CLIENT = 64
# A refused connection is closed once the client has read its answer: its request, sent before
# it learnt of the refusal, is read and dropped for up to LINGER_S (closing at once would reset
# the connection and lose the answer). Beyond LINGERING at a time, refused ones are closed at once.
LINGER_S = 1.0
LINGERING = 64
LOG_BURST = 5  # lines of one kind logged per LOG_WINDOW_S; the rest are counted
LOG_WINDOW_S = 60.0
LOG_KINDS = 256  # kinds remembered at once (refusals are per client)


class ShortLog:
    """Lines rate-limited by kind: LOG_BURST per window, then one line saying how many more."""

    def __init__(self, clock: Callable[[], float] = time.monotonic):
        self._clock = clock
        self._windows: Dict[str, Tuple[float, int]] = {}

    def line(self, kind: str, text: str, level: int = logging.WARNING, exc_info: Any = None) -> None:
        now = self._clock()
        start, count = self._windows.get(kind, (now, 0))
        if now - start >= LOG_WINDOW_S:
            if count > LOG_BURST + 1:
                text = f"{text} (and {count - LOG_BURST - 1} more like it in {now - start:.0f} s)"
            start, count = now, 0
        if len(self._windows) >= LOG_KINDS and kind not in self._windows:
            self._windows = {k: v for k, v in self._windows.items() if now - v[0] < LOG_WINDOW_S}
            if len(self._windows) >= LOG_KINDS:
                self._windows.clear()
        self._windows[kind] = (start, count + 1)
        if count < LOG_BURST:
            log.log(level, "%s", text, exc_info=exc_info)
        elif count == LOG_BURST:
            log.log(level, "%s (more like it are counted, not logged, for a minute)", text)


class RequestLog(logging.Logger):
    """aiohttp's server logger: a request it cannot parse (or answer) is one short line, never a
    traceback; a fault of our own handlers keeps its traceback (rate-limited too)."""

    def __init__(self, short: ShortLog):
        super().__init__("brevonix-web.requests")
        self.parent = log  # what it logs otherwise goes where the server's lines go
        self._short = short

    def exception(self, msg: object, *args: object, exc_info: Any = True, **kwargs: Any) -> None:
        error = exc_info if isinstance(exc_info, BaseException) else None
        if isinstance(error, (HttpProcessingError, ConnectionError, asyncio.TimeoutError)):
            what = "a malformed request" if isinstance(error, HttpProcessingError) else \
                "a request cut off"
            text = f"{what}: {type(error).__name__}: {str(error)[:120]}"
            self._short.line(what, text.replace("\n", " ").replace("\r", " "))
            return
        self._short.line("fault", f"{msg}", logging.ERROR, exc_info=exc_info)


class Door:
    """Judges each connection (on the event loop: the kernel answers at once) and counts the ones
    each client holds."""

    def __init__(self, rules: Rules, remote_checked: bool, short: ShortLog,
                 tls: Optional[ssl.SSLContext] = None):
        self.rules = rules
        self.tls = tls
        self.remote_checked = remote_checked
        self.short = short
        self.verdicts: "weakref.WeakKeyDictionary[Any, Verdict]" = weakref.WeakKeyDictionary()
        self.lingering = 0
        self._held: Dict[str, int] = {}

    def judge(self, transport: asyncio.BaseTransport) -> Verdict:
        peer = transport.get_extra_info("peername")
        ours = transport.get_extra_info("sockname")
        if not peer or not ours:
            return Verdict(False, False, "unknown", "its address cannot be read")
        return judge(self.rules, (peer[0], peer[1]), (ours[0], ours[1]), self.remote_checked)

    def client(self, transport: asyncio.BaseTransport, verdict: Verdict) -> str:
        peer = transport.get_extra_info("peername")
        return verdict.who if verdict.local else f"address {peer[0] if peer else '?'}"

    def take(self, client: str) -> bool:
        if self._held.get(client, 0) >= CONNECTIONS_PER_CLIENT:
            return False
        self._held[client] = self._held.get(client, 0) + 1
        return True

    def give_back(self, client: str) -> None:
        left = self._held.get(client, 1) - 1
        if left:
            self._held[client] = left
        else:
            self._held.pop(client, None)

    def protocol(self, make_handler: Callable[[], asyncio.Protocol]) -> Callable[[], asyncio.Protocol]:
        return lambda: Gate(self, make_handler)


def _refusal(status: str, text: str) -> bytes:
    body = text.encode() + b"\n"
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


class Gate(asyncio.Protocol):
    """One connection: judged at once, then passed to the HTTP server's own protocol."""

    def __init__(self, door: Door, make_handler: Callable[[], asyncio.Protocol]):
        self._door = door
        self._make_handler = make_handler
        self._inner: Optional[asyncio.Protocol] = None
        self._client: Optional[str] = None
        self._timer: Optional[asyncio.TimerHandle] = None
        self._tail = b""
        self._lingering = False
        self._upgrade: "Optional[asyncio.Task[None]]" = None
        self._early: List[bytes] = []
        self.verdict: Optional[Verdict] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        verdict = self._door.judge(transport)
        peer = transport.get_extra_info("peername")
        address = peer[0] if peer else "?"
        if not verdict.admitted:
            self._door.short.line(f"refused {verdict.who}",
                                  f"refused {address} ({verdict.who}): {verdict.why}")
            self._refuse(transport, "403 Forbidden", f"refused: {verdict.who}: {verdict.why}")
            return
        client = self._door.client(transport, verdict)
        if not self._door.take(client):
            self._door.short.line(f"busy {client}", f"refused {address} ({client}): it holds "
                                  f"{CONNECTIONS_PER_CLIENT} connections already")
            self._refuse(transport, "503 Service Unavailable", f"refused: {client} holds "
                         f"{CONNECTIONS_PER_CLIENT} connections already")
            return
        self._client, self.verdict = client, verdict
        loop = asyncio.get_running_loop()
        # The time-out covers the TLS handshake too: from the accept to a whole request head.
        self._timer = loop.call_later(HEADER_TIMEOUT_S, self._too_slow, transport)
        if self._door.tls is None:
            self._serve(transport)
            return
        assert isinstance(transport, asyncio.Transport)
        transport.pause_reading()  # the client's hello waits for the handshake, below
        self._upgrade = loop.create_task(self._start_tls(transport, self._door.tls))

    async def _start_tls(self, transport: asyncio.Transport, tls: ssl.SSLContext) -> None:
        """The TLS handshake, only once the client was admitted."""
        try:
            secured = await asyncio.get_running_loop().start_tls(
                transport, self, tls, server_side=True, ssl_handshake_timeout=HEADER_TIMEOUT_S)
        except (OSError, ssl.SSLError, asyncio.TimeoutError) as error:
            self._door.short.line("handshake", f"a TLS handshake of {self._client} failed: "
                                  f"{type(error).__name__}: {str(error)[:120]}")
            transport.abort()
            return
        if secured is None or self._client is None:  # closed during the handshake
            return
        self._serve(secured)

    def _serve(self, transport: asyncio.BaseTransport) -> None:
        assert self.verdict is not None
        self._door.verdicts[transport] = self.verdict
        self._inner = self._make_handler()
        self._inner.connection_made(transport)
        early, self._early = self._early, []
        for data in early:
            self.data_received(data)

    def _refuse(self, transport: asyncio.BaseTransport, status: str, text: str) -> None:
        assert isinstance(transport, asyncio.Transport)
        if self._door.tls is not None:  # no handshake for a refused client: only the log says
            transport.abort()
            return
        transport.write(_refusal(status, text))
        if self._door.lingering >= LINGERING or not transport.can_write_eof():
            transport.close()
            return
        try:
            transport.write_eof()
        except OSError:  # gone already
            transport.abort()
            return
        self._lingering = True
        self._door.lingering += 1
        self._timer = asyncio.get_running_loop().call_later(LINGER_S, transport.abort)

    def _too_slow(self, transport: asyncio.BaseTransport) -> None:
        self._timer = None
        self._door.short.line("slow", f"closed a connection of {self._client} that sent no whole "
                              f"request head in {HEADER_TIMEOUT_S:.0f} s")
        assert isinstance(transport, asyncio.Transport)
        transport.abort()

    def data_received(self, data: bytes) -> None:
        if self._inner is None:
            if self._upgrade is not None:  # sent right after the handshake, before start_tls returned
                self._early.append(data)
            return
        if self._timer is not None:
            seen = self._tail + data
            if b"\r\n\r\n" in seen:
                self._timer.cancel()
                self._timer = None
            self._tail = seen[-3:]
        self._inner.data_received(data)

    def eof_received(self) -> Optional[bool]:
        # A refused client that has read its answer and hung up: the transport closes.
        return self._inner.eof_received() if self._inner is not None else None

    def pause_writing(self) -> None:
        if self._inner is not None:
            self._inner.pause_writing()

    def resume_writing(self) -> None:
        if self._inner is not None:
            self._inner.resume_writing()

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if self._timer is not None:
            self._timer.cancel()
        if self._lingering:
            self._lingering = False
            self._door.lingering -= 1
        if self._client is not None:
            self._door.give_back(self._client)
            self._client = None
        if self._inner is not None:
            self._inner.connection_lost(exc)


def short_exception_handler(short: ShortLog) -> Callable[[asyncio.AbstractEventLoop, Dict[str, Any]], None]:
    """The loop's handler: an OS error (accept() out of descriptors, a connection reset) is one
    short rate-limited line; anything else is logged as asyncio would."""
    def handle(loop: asyncio.AbstractEventLoop, context: Dict[str, Any]) -> None:
        error = context.get("exception")
        if isinstance(error, OSError):
            short.line(f"os {type(error).__name__}",
                       f"{context.get('message', 'error')}: {error.strerror or error}")
            return
        loop.default_exception_handler(context)
    return handle
