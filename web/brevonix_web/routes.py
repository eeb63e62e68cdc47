"""The HTTP edge: who may connect (admission and password), the page, its WebSocket (events out,
requests in: each request needs the page's token, and a browser's socket must come from the page's
own origin), the state as JSON and a port's history as a Value Change Dump."""
from __future__ import annotations

import asyncio
import ipaddress
import json
import logging
import secrets
import socket
import time
import weakref
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Awaitable, Callable, Optional

import yarl
from aiohttp import WSCloseCode, WSMsgType, web

import brevonix

from .admission import Rules, Verdict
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
TOKEN_LIMIT = 4096  # tokens of pages loaded, the oldest forgotten first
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


class Site:
    def __init__(self, hub: Hub, rules: Rules, passwords: Optional[Passwords]):
        self.hub = hub
        self.rules = rules
        self.passwords = passwords
        self.tokens: "OrderedDict[str, float]" = OrderedDict()
        # Password checks wait for a thread of their own, never for the one that reads the units.
        self._checker = ThreadPoolExecutor(1, thread_name_prefix="passwords")
        self._verdicts: "weakref.WeakKeyDictionary[Any, Verdict]" = weakref.WeakKeyDictionary()
        self._sockets: "weakref.WeakKeyDictionary[web.WebSocketResponse, Any]" = \
            weakref.WeakKeyDictionary()

    def application(self) -> web.Application:
        app = web.Application(middlewares=[self._guard])
        app.router.add_get("/", self.page)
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

    # Who may connect: judged once per connection (by the owner of the client's socket), then
    # the password on every request when there is a password file.
    def _verdict(self, request: web.Request) -> Verdict:
        transport = request.transport
        if transport is None:
            return Verdict(False, False, "unknown", "its connection has gone")
        verdict = self._verdicts.get(transport)
        if verdict is None:
            peer = transport.get_extra_info("peername")
            ours = transport.get_extra_info("sockname")
            if not peer or not ours:
                return Verdict(False, False, "unknown", "its address cannot be read")
            verdict = self.rules.judge(peer[:2], ours[:2])
            if not verdict.admitted:
                log.warning("refused %s (%s): %s", peer[0], verdict.who, verdict.why)
            self._verdicts[transport] = verdict
        return verdict

    @web.middleware
    async def _guard(self, request: web.Request, handler: Handler) -> web.StreamResponse:
        verdict = self._verdict(request)
        if not verdict.admitted:
            raise web.HTTPForbidden(text=f"refused: {verdict.who}: {verdict.why}\n")
        if self.passwords is None and not loopback_host(request.host):
            # Without passwords only loopback is served, and only by a loopback name: a site
            # whose name was made to point here (DNS rebinding) gets nothing, its own origin
            # notwithstanding.
            log.warning("refused a request for host %r", request.host)
            raise web.HTTPMisdirectedRequest(
                text=f"refused: this server answers to a loopback address or localhost, not "
                     f"to {request.host!r}\n")
        if self.passwords is not None:
            header = request.headers.get("Authorization")
            loop = asyncio.get_running_loop()
            try:
                user = await loop.run_in_executor(self._checker, self.passwords.user_of, header)
            except RuntimeError:  # the checks stopped: the server is stopping
                raise web.HTTPServiceUnavailable(text="the server is stopping\n") from None
            if user is None:
                if header:
                    log.warning("refused %s: wrong user name or password", request.remote)
                raise web.HTTPUnauthorized(text="a user name and password are needed\n",
                                           headers={"WWW-Authenticate": REALM})
        response = await handler(request)
        response.headers.setdefault("Cache-Control", "no-store")
        response.headers.setdefault("X-Frame-Options", "DENY")
        return response

    # The page and what it reads.
    def issue_token(self) -> str:
        token = secrets.token_urlsafe(24)
        self.tokens[token] = time.monotonic()
        while len(self.tokens) > TOKEN_LIMIT:
            self.tokens.popitem(last=False)
        return token

    async def page(self, request: web.Request) -> web.Response:
        html = (STATIC / "index.html").read_text(encoding="utf-8")
        html = html.replace("{{TOKEN}}", self.issue_token())
        html = html.replace("{{VERSION}}", brevonix.__version__)
        return web.Response(text=html, content_type="text/html", headers={
            "Content-Security-Policy": "default-src 'self'; connect-src 'self'; frame-ancestors 'none'"})

    async def state(self, request: web.Request) -> web.Response:
        return web.json_response(self.hub.snapshot())

    async def history(self, request: web.Request) -> web.Response:
        number, port = int(request.match_info["unit"]), PORT_NAMES.index(request.match_info["port"])
        unit = self.hub.units.get(number)
        if unit is None or unit.unit is None:
            raise web.HTTPNotFound(text=f"unit {number} is not open here\n")
        text = dump(number, port, unit.history[port], unit.ports, time.monotonic_ns())
        name = f"unit{number}-{PORT_NAMES[port]}.vcd"
        return web.Response(text=text, content_type="text/plain", headers={
            "Content-Disposition": f'attachment; filename="{name}"'})

    # The page's socket.
    def _same_origin(self, request: web.Request) -> bool:
        origin = request.headers.get("Origin")
        return origin is None or origin == f"{request.scheme}://{request.host}"

    async def socket(self, request: web.Request) -> web.WebSocketResponse:
        if not self._same_origin(request):
            log.warning("refused a socket from origin %s", request.headers.get("Origin"))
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
                page.put(encode(await self._request(message.data)))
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

    async def _request(self, text: str) -> Any:
        try:
            request = json.loads(text)
        except (ValueError, RecursionError):  # not JSON, a number too long, nested too deep
            return {"t": "result", "ok": False, "error": "a request is a JSON object: this is not JSON"}
        if not isinstance(request, dict):
            return {"t": "result", "ok": False, "error": "a request is a JSON object"}
        request_id = request.get("id")
        if not isinstance(request_id, (int, str)) or isinstance(request_id, bool):
            request["id"] = None  # only a number or a text is sent back
        token = request.get("token")
        if not isinstance(token, str) or token not in self.tokens:
            return {"t": "result", "id": request["id"], "ok": False,
                    "error": "refused: the request carries no token of a page of this server "
                             "(load the page again)"}
        return await self.hub.command(request)
