"""The HTTP edge: who may connect (admission and password), the page, its WebSocket (events out,
requests in: each request needs the page's token, and a browser's socket must come from the page's
own origin), the state as JSON and a port's history as a Value Change Dump."""
from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import ipaddress
import json
import logging
import secrets
import socket
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, Optional

import yarl
from aiohttp import WSCloseCode, WSMsgType, web

import brevonix

from .door import Door
from .hub import Hub, encode
from .passwords import Passwords
from .vcd import PORT_NAMES, dump

log = logging.getLogger("brevonix-web")
STATIC = Path(__file__).parent / "static"
# What a page's connection may hold beyond its queue: the kernel's send buffer (which it doubles)
# and the transport's, so that a page that stops reading starts losing messages soon instead of
# after megabytes of buffered events.
SEND_BUFFER = 16 * 1024
# A page whose connection takes no data for this long is dropped.
SEND_TIMEOUT_S = 30.0
# Password checks one client (a local user, or an address) may have waiting at once; more get 429.
PENDING_CHECKS_PER_CLIENT = 4
# Requests a browser marks with these may be of this server's pages: only they get a token.
OWN_FETCH_SITES = (None, "same-origin", "none")
REALM = 'Basic realm="brevonix-web", charset="UTF-8"'
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


def loopback_host(host: str) -> bool:
    """Whether an HTTP Host header names this host: localhost or a loopback address."""
    try:
        name = yarl.URL(f"http://{host}").host or ""
    except ValueError:
        return False
    if name.rstrip(".").lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


class Tokens:
    """A page's token: a random nonce signed with this run's secret. Nothing is stored, so no
    number of pages loaded (by anyone's tabs) can push a page's token out; a server started again
    has another secret, and its pages fetch a new token by themselves."""

    def __init__(self) -> None:
        self._secret = secrets.token_bytes(32)

    def _signature(self, nonce: str) -> str:
        mac = hmac.new(self._secret, nonce.encode(), hashlib.sha256).digest()[:18]
        return base64.urlsafe_b64encode(mac).decode()

    def issue(self) -> str:
        nonce = secrets.token_urlsafe(12)
        return f"{nonce}.{self._signature(nonce)}"

    def valid(self, token: object) -> bool:
        if not isinstance(token, str) or len(token) > 64:
            return False
        nonce, dot, signature = token.partition(".")
        return bool(dot) and hmac.compare_digest(signature.encode(), self._signature(nonce).encode())


class Site:
    def __init__(self, hub: Hub, door: Door, passwords: Optional[Passwords], tls: bool):
        self.hub = hub
        self.door = door
        self.passwords = passwords
        self.tls = tls
        self.tokens = Tokens()
        # Password checks wait for a thread of their own, never for the one that reads the units.
        self._checker = ThreadPoolExecutor(1, thread_name_prefix="passwords")
        self._pending: Dict[str, int] = {}
        self._sockets: "weakref.WeakKeyDictionary[web.WebSocketResponse, Any]" = \
            weakref.WeakKeyDictionary()

    def application(self) -> web.Application:
        app = web.Application(middlewares=[self._guard])
        app.router.add_get("/", self.page)
        app.router.add_get("/token", self.token)
        app.router.add_get("/ws", self.socket)
        app.router.add_get("/state", self.state)
        app.router.add_get(r"/vcd/{unit:0|[1-9][0-9]?}/{port:P[A-F]}.vcd", self.history)
        app.router.add_static("/static/", STATIC)
        app.on_shutdown.append(self._close_sockets)
        app.on_shutdown.append(self._stop_checks)
        return app

    async def _stop_checks(self, app: web.Application) -> None:
        self._checker.shutdown(wait=False, cancel_futures=True)  # checks still waiting are dropped

    async def _close_sockets(self, app: web.Application) -> None:
        for ws, transport in list(self._sockets.items()):
            try:
                await asyncio.wait_for(ws.close(code=WSCloseCode.GOING_AWAY), 2.0)
            except asyncio.TimeoutError:  # a page that reads nothing more
                transport.abort()

    # Who may connect was judged at the door (door.py); here the Host and the password.
    @web.middleware
    async def _guard(self, request: web.Request, handler: Handler) -> web.StreamResponse:
        verdict = self.door.verdicts.get(request.transport) if request.transport else None
        if verdict is None or not verdict.admitted:  # closed meanwhile: it passed no door
            raise web.HTTPForbidden(text="refused: a connection not admitted\n")
        if not self.tls and not loopback_host(request.host):
            # Without TLS only loopback is served, and only by a loopback name: a site whose
            # name was made to point here (DNS rebinding) gets nothing, its own origin
            # notwithstanding (a password does not change that: Basic goes over TLS only).
            self.door.short.line("host", f"refused a request for host {request.host!r}")
            raise web.HTTPMisdirectedRequest(
                text=f"refused: this server answers to a loopback address or localhost, not "
                     f"to {request.host!r}\n")
        if self.passwords is not None:
            await self._password(request, self.passwords)
        response = await handler(request)
        response.headers.setdefault("Cache-Control", "no-store")
        response.headers.setdefault("X-Frame-Options", "DENY")
        return response

    async def _password(self, request: web.Request, passwords: Passwords) -> None:
        """A remembered header is answered here on the loop; only one not known yet waits for
        the checker, and each client may have only a few waiting."""
        header = request.headers.get("Authorization")
        known, user = passwords.remembered(header)
        if not known and header is not None:
            client = self.door.client(request.transport, self.door.verdicts[request.transport]) \
                if request.transport else "?"
            if self._pending.get(client, 0) >= PENDING_CHECKS_PER_CLIENT:
                self.door.short.line(f"pending {client}", f"refused {request.remote} ({client}): "
                                     f"{PENDING_CHECKS_PER_CLIENT} password checks wait already")
                raise web.HTTPTooManyRequests(text="too many password checks waiting for this "
                                              "client: try again in a moment\n")
            self._pending[client] = self._pending.get(client, 0) + 1
            try:
                user = await asyncio.get_running_loop().run_in_executor(
                    self._checker, passwords.verify, header)
            except RuntimeError:  # the checks stopped: the server is stopping
                raise web.HTTPServiceUnavailable(text="the server is stopping\n") from None
            finally:
                left = self._pending.pop(client) - 1
                if left:
                    self._pending[client] = left
        if user is None:
            if header:
                self.door.short.line(f"password {request.remote}",
                                     f"refused {request.remote}: wrong user name or password")
            raise web.HTTPUnauthorized(text="a user name and password are needed\n",
                                       headers={"WWW-Authenticate": REALM})

    # The page and what it reads.
    @staticmethod
    def _own_fetch(request: web.Request) -> bool:
        """Whether the browser says the request comes from one of this server's pages (or the
        user's own address bar); a request without the header is no browser's."""
        return request.headers.get("Sec-Fetch-Site") in OWN_FETCH_SITES

    async def page(self, request: web.Request) -> web.Response:
        html = (STATIC / "index.html").read_text(encoding="utf-8")
        # A page loaded by another site gets no token; it fetches one from its own origin.
        html = html.replace("{{TOKEN}}", self.tokens.issue() if self._own_fetch(request) else "")
        html = html.replace("{{VERSION}}", brevonix.__version__)
        return web.Response(text=html, content_type="text/html", headers={
            "Content-Security-Policy": "default-src 'self'; connect-src 'self'; frame-ancestors 'none'"})

    async def token(self, request: web.Request) -> web.Response:
        """A new token for an open page (after the server was started again, its old one is not
        this run's)."""
        if not self._own_fetch(request):
            raise web.HTTPForbidden(text="refused: a token only for this server's own pages\n")
        return web.json_response({"token": self.tokens.issue()})

    async def state(self, request: web.Request) -> web.Response:
        return web.json_response(self.hub.snapshot())

    async def history(self, request: web.Request) -> web.Response:
        number, port = int(request.match_info["unit"]), PORT_NAMES.index(request.match_info["port"])
        unit = self.hub.units.get(number)
        if unit is None or unit.unit is None:
            raise web.HTTPNotFound(text=f"unit {number} is not open here\n")
        text = dump(number, port, unit.history[port], unit.ports, time.monotonic_ns(), wall_now=time.time())
        name = f"unit{number}-{PORT_NAMES[port]}.vcd"
        return web.Response(text=text, content_type="text/plain", headers={
            "Content-Disposition": f'attachment; filename="{name}"'})

    # The page's socket.
    def _same_origin(self, request: web.Request) -> bool:
        origin = request.headers.get("Origin")
        return origin is None or origin == f"{request.scheme}://{request.host}"

    async def socket(self, request: web.Request) -> web.WebSocketResponse:
        if not self._same_origin(request):
            self.door.short.line("origin", "refused a socket from origin "
                                 f"{request.headers.get('Origin')}")
            raise web.HTTPForbidden(text="refused: a page of another origin\n")
        ws = web.WebSocketResponse(heartbeat=30, max_msg_size=4096, compress=False)
        self._bound_buffers(request)
        await ws.prepare(request)
        self._sockets[ws] = request.transport
        page = self.hub.fanout.join()
        page.put(encode(self.hub.snapshot()))
        writer = asyncio.create_task(self._write(ws, page, request.transport))
        try:
            async for message in ws:
                if message.type != WSMsgType.TEXT:
                    await ws.close(code=WSCloseCode.UNSUPPORTED_DATA, message=b"requests are JSON text")
                    break
                page.put(encode(await self._request(message.data, self._who(request))))
        finally:
            self.hub.fanout.leave(page)
            writer.cancel()
        return ws

    @staticmethod
    def _bound_buffers(request: web.Request) -> None:
        transport = request.transport
        if transport is None:
            return
        connection = transport.get_extra_info("socket")
        if connection is not None:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        transport.set_write_buffer_limits(high=SEND_BUFFER)

    async def _write(self, ws: web.WebSocketResponse, page: Any, transport: Any) -> None:
        """Sends the page's messages, all that wait at once as one JSON array; drops a page that
        takes nothing for SEND_TIMEOUT_S."""
        try:
            while True:
                batch = await page.take()
                if not batch:
                    return
                if batch[0].startswith('{"t":"lost"'):
                    batch.append(encode(self.hub.snapshot()))  # what the lost messages said
                await asyncio.wait_for(ws.send_str("[" + ",".join(batch) + "]"), SEND_TIMEOUT_S)
        except asyncio.TimeoutError:
            log.warning("dropped a page that read nothing for %.0f s", SEND_TIMEOUT_S)
            transport.abort()
        except (ConnectionError, RuntimeError):
            transport.abort()

    def _who(self, request: web.Request) -> str:
        """The client as the station's log names it: a local user, or an address."""
        transport = request.transport
        verdict = self.door.verdicts.get(transport) if transport else None
        return self.door.client(transport, verdict) if transport and verdict else "a page"

    async def _request(self, text: str, who: str) -> Any:
        try:
            request = json.loads(text)
        except (ValueError, RecursionError):  # not JSON, a number too long, nested too deep
            return {"t": "result", "ok": False, "error": "a request is a JSON object: this is not JSON"}
        if not isinstance(request, dict):
            return {"t": "result", "ok": False, "error": "a request is a JSON object"}
        request_id = request.get("id")
        if not isinstance(request_id, (int, str)) or isinstance(request_id, bool):
            request["id"] = None  # only a number or a text is sent back
        if not self.tokens.valid(request.get("token")):
            return {"t": "result", "id": request["id"], "ok": False,
                    "error": "refused: the request carries no token of a page of this server "
                             "(load the page again)"}
        return await self.hub.command(request, who)
