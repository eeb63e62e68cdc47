"""brevonix-web against those it refuses and pages of other sites: a refused local user's
connections are judged and closed at the door, no other page can take a page's token, a flood of
wrong passwords does not hold up a remembered login, malformed requests add short lines and no
traceback, and a server that cannot listen leaves every unit as it was."""
import asyncio
import re
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import aiohttp
import pytest

from conftest import latch, tool
from suite_support import BIN
from test_access import make_credentials
from test_http import ask, page_token, run_web

PAGE_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def read_to_end(connection, limit=60.0):
    """What the server sends until it closes the connection (a server that never does fails the
    test after `limit` seconds of silence)."""
    connection.settimeout(limit)
    received = b""
    while chunk := connection.recv(4096):
        received += chunk
    return received


@pytest.mark.units(0)
def test_an_outsiders_idle_connections_are_closed_and_the_page_still_served(
        simulated_units, web_server, outsider):
    # 256 descriptors: 400 connections held open would leave the server none to answer with.
    server = web_server(files=256)
    idle = outsider.sockets(400)
    try:
        for connection in idle:
            connection.connect(("127.0.0.1", server.port))
        answers = {read_to_end(connection).split(b"\r\n")[0] for connection in idle}
        assert answers == {b"HTTP/1.1 403 Forbidden"}, answers
        state = asyncio.run(fetch(server.url + "/state"))
        assert state[0] == 200 and "SIM-DIO6X8" in state[1]
    finally:
        for connection in idle:
            connection.close()
    output = server.output()
    assert f"refused 127.0.0.1 (user {outsider.name} ({outsider.uid})): not the server's user" \
        in output
    assert "more like it are counted" in output  # 400 refusals, a few lines
    # An admitted client that sends nothing, or half a request, is closed too.
    with socket.create_connection(("127.0.0.1", server.port)) as silent, \
            socket.create_connection(("127.0.0.1", server.port)) as half:
        half.sendall(b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        assert read_to_end(silent) == b"" and read_to_end(half) == b""
    assert "sent no whole request head" in server.output()


def closed_by_server(connection):
    """Whether the server closed the connection, with or without a reset."""
    try:
        return read_to_end(connection) == b""
    except ConnectionResetError:
        return True


@pytest.mark.units(0)
def test_over_tls_an_outsider_is_closed_before_any_handshake(
        simulated_units, web_server, outsider, tmp_path):
    server = web_server(*make_credentials(tmp_path), scheme="https")
    idle = outsider.sockets(100)
    try:
        for connection in idle:
            connection.connect(("127.0.0.1", server.port))
        assert all(closed_by_server(connection) for connection in idle)
    finally:
        for connection in idle:
            connection.close()
    auth = aiohttp.BasicAuth("alice", "right horse")
    state = asyncio.run(fetch(server.url + "/state", auth=auth, ssl=False))
    assert state[0] == 200 and "SIM-DIO6X8" in state[1]
    assert f"refused 127.0.0.1 (user {outsider.name} ({outsider.uid}))" in server.output()
    # An admitted client that never starts its handshake is closed too.
    with socket.create_connection(("127.0.0.1", server.port)) as silent:
        assert closed_by_server(silent)
    assert "sent no whole request head" in server.output()


async def fetch(url, headers=None, **options):
    async with aiohttp.ClientSession() as client:
        async with client.get(url, headers=headers, **options) as reply:
            return reply.status, await reply.text()


@pytest.mark.units(0)
def test_closed_and_cross_site_page_loads_leave_a_pages_token_valid(
        simulated_units, web_server, outsider):
    server = web_server("--allow-writes")
    token = page_token(server.url)

    for batch in range(20):  # the outsider asks for the page and hangs up at once
        for connection in outsider.sockets(200):
            with connection:
                connection.connect(("127.0.0.1", server.port))
                connection.sendall(PAGE_REQUEST)

    async def cross_site_loads():
        headers = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors"}
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=8)) as client:
            async def load(_):
                async with client.get(server.url + "/", headers=headers) as reply:
                    return reply.status, re.search(r'name="brevonix-token" content="([^"]*)"',
                                                   await reply.text())[1]
            loads = []
            for batch in range(40):
                loads += await asyncio.gather(*map(load, range(100)))
            return loads
    loads = asyncio.run(cross_site_loads())
    write = {"op": "bit", "unit": 0, "port": 1, "bit": 5, "value": True, "token": token}
    assert asyncio.run(ask(server.url, write, origin=server.url)) == \
        {"t": "result", "id": 7, "ok": True, "done": "PB5 set to 1"}
    assert latch(simulated_units, 0, "PB") == 0x20
    assert set(loads) == {(200, "")}  # served, but with no token
    assert asyncio.run(fetch(server.url + "/token", {"Sec-Fetch-Site": "cross-site"}))[0] == 403


@pytest.mark.units(0)
def test_a_flood_of_wrong_passwords_does_not_hold_up_a_remembered_login(
        simulated_units, web_server, tmp_path):
    path = tmp_path / "passwords"
    path.write_text(run_web("--hash-password", "alice", stdin="right horse\n").stdout)
    path.chmod(0o600)
    server = web_server("--password-file", path)

    async def flood_and_reload():
        # The guesses over 16 connections, the logged-in page over its own.
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=16)) as flood, \
                aiohttp.ClientSession() as page:
            right = aiohttp.BasicAuth("alice", "right horse")

            async def get(client, auth):
                began = time.monotonic()
                async with client.get(server.url + "/state", auth=auth) as reply:
                    await reply.read()
                    return reply.status, time.monotonic() - began
            assert (await get(page, right))[0] == 200  # checked once, then remembered
            guesses = [asyncio.create_task(get(flood, aiohttp.BasicAuth("alice", f"guess {n}")))
                       for n in range(200)]
            reloads = []
            while len(reloads) < 10 and not all(guess.done() for guess in guesses):
                reloads.append(await get(page, right))
            return reloads, await asyncio.gather(*guesses)
    reloads, guesses = asyncio.run(flood_and_reload())
    assert reloads and {status for status, _ in reloads} == {200}
    # The remembered login never waits for a check: answered within a second even on a busy
    # machine (it waited for every guess before).
    assert max(took for _, took in reloads) < 1.0, reloads
    # Guesses beyond the few one client may have waiting are turned away at once.
    assert {status for status, _ in guesses} == {401, 429}


MALFORMED = [
    b"GARBAGE\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"x" * 20000 + b"\r\n\r\n",
    b"GET /\x00 HTTP/1.1\r\n\r\n",
]


@pytest.mark.units(0)
def test_malformed_requests_add_no_traceback_and_few_lines(simulated_units, web_server, outsider):
    server = web_server()
    before = server.output().count("\n")
    outsiders = outsider.sockets(150)  # every other request is the outsider's

    def send(number):
        request = MALFORMED[number % len(MALFORMED)]
        connection = outsiders[number // 2] if number % 2 else socket.socket()
        connection.connect(("127.0.0.1", server.port))
        with connection:
            try:
                connection.sendall(request)
                return read_to_end(connection).split(b"\r\n")[0].split(b" ")[1:2]
            except ConnectionResetError:  # closed before it read everything sent
                return [b"reset"]
    with ThreadPoolExecutor(4) as pool:
        answers = {bytes(b"".join(status)) for status in pool.map(send, range(300))}
    assert {b"403", b"400"} <= answers, answers
    output = server.output()
    assert "Traceback" not in output and "Error handling request" not in output
    added = output.count("\n") - before
    assert added <= 15, output  # a few short lines per kind, not one (or seven) per request


@pytest.mark.units(0)
def test_a_server_on_a_taken_port_exits_leaving_units_untouched(simulated_units):
    tool(simulated_units, "filter", 0, 2, 3)
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        done = subprocess.run([BIN / "brevonix-web", "--listen", f"127.0.0.1:{port}"],
                              env=simulated_units.env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and f"cannot listen on 127.0.0.1:{port}" in done.stderr, done
    assert "Traceback" not in done.stderr
    assert "filter: interval 2, count 3" in simulated_units.show(0)  # never opened


def test_accept_errors_are_short_lines_a_few_a_minute(caplog):
    """asyncio's report of accept() out of descriptors, 500 times in a burst: a few lines without
    a traceback, then, a minute on, one line saying how many more came."""
    from brevonix_web import door
    now = [0.0]
    handle = door.short_exception_handler(door.ShortLog(clock=lambda: now[0]))
    context = {"message": "socket.accept() out of system resource",
               "exception": OSError(24, "Too many open files")}
    loop = asyncio.new_event_loop()
    with caplog.at_level("INFO", logger="brevonix-web"):
        for _ in range(500):
            handle(loop, context)
        now[0] += door.LOG_WINDOW_S
        handle(loop, context)
    loop.close()
    lines = [record.getMessage() for record in caplog.records]
    assert all(record.exc_info is None for record in caplog.records)
    assert lines[0] == "socket.accept() out of system resource: Too many open files"
    assert lines[-1].endswith(f"(and {500 - door.LOG_BURST - 1} more like it in 60 s)")
    assert len(lines) == door.LOG_BURST + 2, lines
