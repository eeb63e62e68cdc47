"""brevonix-web without a browser: its options, the password file, the page's token and origin
on writes, a page that stops reading, and a port's history against `brevonix record`."""
import asyncio
import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import aiohttp
import pytest

from conftest import latch, tool
from suite_support import BIN, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "web"))
from brevonix_web import passwords as password_file  # noqa: E402
from brevonix_web.options import parse_units  # noqa: E402
from brevonix_web.passwords import PasswordFileError, Passwords, load  # noqa: E402


def run_web(*arguments, stdin=""):
    return subprocess.run([BIN / "brevonix-web", *map(str, arguments)], input=stdin,
                          capture_output=True, text=True, timeout=60)


def test_bad_arguments_exit_2_saying_which(tmp_path):
    readable, malformed = tmp_path / "readable", tmp_path / "malformed"
    line = run_web("--hash-password", "alice", stdin="pw\n").stdout
    readable.write_text(line)
    readable.chmod(0o644)
    malformed.write_text("alice:md5:abc\n")
    malformed.chmod(0o600)
    group_writable, costly, fifo = tmp_path / "group", tmp_path / "costly", tmp_path / "fifo"
    group_writable.write_text(line)
    group_writable.chmod(0o620)
    costly.write_text(line.replace(":16384:8:1:", ":131072:8:1:"))  # 8 times the work
    costly.chmod(0o600)
    os.mkfifo(fifo, 0o600)  # a start that waited for a writer would hang here
    key = tmp_path / "key.pem"
    key.write_text("not a key, and readable by anyone\n")
    key.chmod(0o644)
    cases = [
        (["--listen", "127.0.0.1"], "'127.0.0.1' is not ADDRESS:PORT"),
        (["--listen", "localhost:8480"], "'localhost:8480' is not ADDRESS:PORT"),
        (["--listen", "127.0.0.1:65536"], "with a port 1-65535"),
        (["--listen", "0.0.0.0:8480"], "needs --password-file and --tls-cert/--tls-key"),
        (["--listen", "[::]:8480", "--password-file", malformed], "needs --password-file and"),
        (["--units", "0,16"], "'16' is not a unit number 0-15"),
        (["--tls-cert", "cert.pem"], "--tls-cert and --tls-key go together"),
        (["--tls-cert", tmp_path / "none", "--tls-key", tmp_path / "none"], "cannot load them"),
        (["--page-queue", "0"], "'0' is not a number 1-1000000"),
        (["--read-only", "--allow-writes"], "not allowed with argument"),
        (["--admit-user", "no-such-user-here"], "no user 'no-such-user-here'"),
        (["--password-file", readable], "is readable or writable by others"),
        (["--password-file", malformed], "line 1: not NAME:scrypt:N:R:P:SALT:HASH"),
        (["--password-file", tmp_path / "none"], "cannot read"),
        (["--password-file", group_writable], "is writable by group or others"),
        (["--password-file", costly], "line 1: N * R * P is above 524288"),
        (["--password-file", fifo], "is not a regular file"),
        (["--tls-cert", tmp_path / "none", "--tls-key", key], "is readable or writable by others"),
        (["--units", "\u00b2"], "'\u00b2' is not a unit number 0-15"),
        (["--units", "0x10"], "'0x10' is not a unit number 0-15"),
        (["--page-queue", "\u00b2"], "is not a number 1-1000000"),
        (["--bogus"], "unrecognized arguments: --bogus"),
    ]
    if os.geteuid() == 0:  # a file of another user (only root can give one away)
        foreign = tmp_path / "foreign"
        foreign.write_text(line)
        foreign.chmod(0o600)
        os.chown(foreign, 65534, -1)
        cases.append((["--password-file", foreign], "belongs to user 65534"))
    for arguments, message in cases:
        done = run_web(*arguments)
        assert (done.returncode, done.stdout) == (2, ""), arguments
        assert message in done.stderr and "Run with --help" in done.stderr, (arguments, done.stderr)
        assert "Traceback" not in done.stderr, done.stderr
    # Numbers as the tools take them.
    assert parse_units("0x1,2,0X0f") == [1, 2, 15]


def test_version_help_and_password_lines(tmp_path):
    import brevonix
    assert run_web("--version").stdout == f"brevonix-web {brevonix.__version__}\n"
    assert "--allow-writes" in run_web("--help").stdout
    line = run_web("--hash-password", "alice", stdin="right horse\n").stdout
    assert re.fullmatch(r"alice:scrypt:16384:8:1:[0-9a-f]{32}:[0-9a-f]{64}\n", line)
    assert line != run_web("--hash-password", "alice", stdin="right horse\n").stdout  # salted
    (tmp_path / "passwords").write_text(line)
    (tmp_path / "passwords").chmod(0o600)
    passwords = Passwords(load(str(tmp_path / "passwords")))
    assert passwords.check("alice", "right horse")
    for name, password in (("alice", "wrong horse"), ("alice", ""), ("bob", "right horse")):
        assert not passwords.check(name, password)
    assert run_web("--hash-password", "al:ice", stdin="x\n").returncode == 2


def page_token(url, **session):
    async def fetch():
        async with aiohttp.ClientSession(**session) as client:
            async with client.get(url + "/") as reply:
                return re.search(r'name="brevonix-token" content="([^"]+)"', await reply.text())[1]
    return asyncio.run(fetch())


async def ask(url, request, origin=None):
    """Sends one request over the page's socket; returns the reply to it."""
    headers = {"Origin": origin} if origin else {}
    async with aiohttp.ClientSession() as client:
        async with client.ws_connect(url + "/ws", headers=headers) as ws:
            await ws.send_str(json.dumps({**request, "id": 7}))
            async for message in ws:
                for item in json.loads(message.data):
                    if item["t"] == "result":
                        return item


@pytest.mark.units(0)
def test_writes_need_the_page_token_and_its_origin(simulated_units, web_server):
    server = web_server("--allow-writes")
    token = page_token(server.url)
    write = {"op": "bit", "unit": 0, "port": 1, "bit": 2, "value": True}
    for request in (write, {**write, "token": "made-up"}):
        reply = asyncio.run(ask(server.url, request))
        assert not reply["ok"] and "carries no token of a page of this server" in reply["error"]
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        asyncio.run(ask(server.url, {**write, "token": token}, origin="http://evil.example"))
    assert refused.value.status == 403
    assert latch(simulated_units, 0, "PB") == 0x00
    same_origin = asyncio.run(ask(server.url, {**write, "token": token}, origin=server.url))
    assert same_origin == {"t": "result", "id": 7, "ok": True, "done": "PB2 set to 1"}
    assert latch(simulated_units, 0, "PB") == 0x04
    bad = asyncio.run(ask(server.url, {**write, "token": token, "port": 6}))
    assert bad["error"] == "'port' must be a number from 0 to 5"
    # A page's token is its server's, for that run only: a server started again refuses it.
    again = web_server("--allow-writes")
    stale = asyncio.run(ask(again.url, {**write, "token": token, "bit": 3}))
    assert not stale["ok"] and "carries no token of a page of this server" in stale["error"]
    assert latch(simulated_units, 0, "PB") == 0x04


@pytest.mark.units(0)
def test_password_needed_for_everything(simulated_units, web_server, tmp_path):
    line = run_web("--hash-password", "alice", stdin="right horse\n").stdout
    (tmp_path / "passwords").write_text(line)
    (tmp_path / "passwords").chmod(0o600)
    server = web_server("--password-file", tmp_path / "passwords")

    async def status(path, password):
        auth = aiohttp.BasicAuth("alice", password) if password is not None else None
        async with aiohttp.ClientSession(auth=auth) as client:
            async with client.get(server.url + path) as reply:
                return reply.status, reply.headers.get("WWW-Authenticate", ""), await reply.text()
    for path in ("/", "/state", "/ws", "/vcd/0/PA.vcd", "/static/page.js"):
        for password in (None, "wrong horse"):
            code, challenge, body = asyncio.run(status(path, password))
            assert (code, challenge.split()[0]) == (401, "Basic"), (path, password)
            assert "SIM-DIO6X8" not in body and "unit" not in body
    code, _, body = asyncio.run(status("/state", "right horse"))
    assert code == 200 and json.loads(body)["units"][0]["info"]["device"] == "SIM-DIO6X8"


async def exchange(url, texts, binary=None):
    """Sends each text over one page socket; returns each text's reply, then how the socket closed
    after an optional binary frame."""
    replies = []
    async with aiohttp.ClientSession() as client:
        async with client.ws_connect(url + "/ws") as ws:
            for text in texts:
                await ws.send_str(text)
                while True:
                    message = await ws.receive(timeout=30)
                    assert message.type == aiohttp.WSMsgType.TEXT, (text, message)
                    results = [item for item in json.loads(message.data) if item["t"] == "result"]
                    if results:
                        replies.append(results[0])
                        break
            if binary is None:
                return replies, None
            await ws.send_bytes(binary)
            while (message := await ws.receive(timeout=30)).type == aiohttp.WSMsgType.TEXT:
                pass
            return replies, ws.close_code


@pytest.mark.units(0, 1)
def test_malformed_requests_get_an_error_and_write_nothing(simulated_units, web_server):
    server = web_server("--allow-writes", "--units", "0,2")
    token = page_token(server.url)
    good = {"op": "bit", "unit": 0, "port": 1, "bit": 2, "value": True, "token": token}

    def text(**changes):
        return json.dumps({**good, **changes})
    expected_bit = "'bit' must be a number from 0 to 7"
    cases = [
        ("nul", "this is not JSON"),
        ("[" * 2000 + "]" * 2000, "this is not JSON"),  # nested deeper than the parser goes
        ("[1, 2]", "a request is a JSON object"),
        ('"bit"', "a request is a JSON object"),
        (text(token=["x"]), "carries no token"),
        (text(token={"t": token}), "carries no token"),
        (text(token=None), "carries no token"),
        (text(op="erase"), 'unknown request "erase" (one of direction, bit, trigger,'),
        (text(op=None), "unknown request null"),
        (text(op=["bit"]), 'unknown request ["bit"]'),
        (text(unit="0"), "'unit' must be a number from 0 to 15"),
        (text(unit=-1), "'unit' must be a number from 0 to 15"),
        (text(unit=16), "'unit' must be a number from 0 to 15"),
        (text(unit=10 ** 30), "'unit' must be a number from 0 to 15"),
        (text(unit=True), "'unit' must be a number from 0 to 15"),
        (text(unit=1), "unit 1 is not served here"),
        (text(unit=2), "unit 2 is not open: it is not there"),
        (text(port=1.0), "'port' must be a number from 0 to 5"),
        (text(port=6), "'port' must be a number from 0 to 5"),
        (text(port="PB"), "'port' must be a number from 0 to 5"),
        (text(bit=8), expected_bit),
        (text(bit=2.5), expected_bit),
        (text(bit=-0.0), expected_bit),
        (text(value=1), "'value' must be true or false"),
        (text(value="true"), "'value' must be true or false"),
        ('{"op":"bit","unit":NaN,"port":1,"bit":1,"value":true,"token":"%s"}' % token,
         "'unit' must be a number from 0 to 15"),
        ('{"op":"bit","unit":0,"port":Infinity,"bit":1,"value":true,"token":"%s"}' % token,
         "'port' must be a number from 0 to 5"),
        (text(op="trigger", mode=4, mask=255, data=0), "'mode' must be a number from 0 to 3"),
        (text(op="trigger", mode=1, mask=1e308, data=0), "'mask' must be a number from 0 to 255"),
        (text(op="watchdog", cycle=6), "'cycle' must be a number from 0 to 5"),
        (text(op="direction", input=None), "'input' must be true or false"),
    ]
    replies, closed = asyncio.run(exchange(server.url, [case for case, _ in cases] + [text(id=[1])],
                                           binary=b"\x00\x01"))
    for (case, error), reply in zip(cases, replies):
        assert not reply["ok"] and error in reply["error"], (case[:80], reply)
    assert replies[-1] == {"t": "result", "id": None, "ok": True, "done": "PB2 set to 1"}  # only numbers and texts echoed
    assert closed == 1003  # a binary frame: unsupported data
    shown = simulated_units.show(0)
    assert latch(simulated_units, 0, "PB") == 0x04 and "directions 0x00 " in shown
    assert all(latch(simulated_units, 0, port) == 0 for port in ("PA", "PC", "PD", "PE", "PF")), shown
    assert all(latch(simulated_units, 1, port) == 0 for port in ("PA", "PB", "PC", "PD", "PE", "PF"))


@pytest.mark.units(0)
def test_only_this_servers_names_and_paths_answer(simulated_units, web_server):
    server = web_server("--allow-writes")

    def status(path, method="GET", host=None):
        headers = {"Host": host} if host else {}
        async def fetch():
            async with aiohttp.ClientSession() as client:
                async with client.request(method, server.url + path, headers=headers) as reply:
                    return reply.status, await reply.text()
        return asyncio.run(fetch())
    # A name pointed at 127.0.0.1 by another site (DNS rebinding) is refused before anything,
    # the socket included, whatever Origin it sends.
    for host in ("evil.example", f"evil.example:{server.port}", "127.0.0.1.evil.example", "[::1"):
        code, body = status("/state", host=host)
        assert code == 421 and "answers to a loopback address or localhost" in body, host
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        asyncio.run(ask(server.url, {"op": "bit", "unit": 0, "port": 1, "bit": 0, "value": True},
                        origin=f"http://evil.example:{server.port}"))
    assert refused.value.status == 403
    for host in (f"localhost:{server.port}", f"127.0.0.1:{server.port}", f"[::1]:{server.port}"):
        assert status("/state", host=host)[0] == 200, host
    paths = [("/vcd/0/PA.vcd", 200), ("/vcd/00/PA.vcd", 404), ("/vcd/+0/PA.vcd", 404),
             ("/vcd/0x0/PA.vcd", 404), ("/vcd/16/PA.vcd", 404), ("/vcd/%D9%A1/PA.vcd", 404),
             ("/vcd/0/PG.vcd", 404), ("/vcd/0/pa.vcd", 404), ("/static/../routes.py", 404),
             ("/static/%2e%2e/routes.py", 404), ("/index.html", 404), ("/ws/x", 404)]
    for path, code in paths:
        assert status(path)[0] == code, path
    for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
        assert status("/state", method)[0] == 405 and status("/", method)[0] == 405, method
    assert latch(simulated_units, 0, "PB") == 0x00


def test_password_headers_and_files(tmp_path, monkeypatch):
    line = run_web("--hash-password", "alice", stdin="right horse\n").stdout.strip()
    cases = [  # (file text, what loading says; None: loads)
        ("", "has no entries"),
        ("# only a comment\n\n", "has no entries"),
        (f"  # an indented comment\n{line}\n", None),
        (f"{line}\r\n", None),
        (f"{line}\n# again\n{line}\n", "line 3: user alice again (first on line 1)"),
        (line.replace(":16384:", ":1073741824:"), "line 1: not NAME:scrypt"),  # more than 256 MiB
        (line.replace(":8:1:", ":0:1:"), "line 1: not NAME:scrypt"),
        (b"alice:\xff\n", "is not UTF-8 text"),
    ]
    path = tmp_path / "passwords"
    for text, error in cases:
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
        path.chmod(0o600)
        if error is None:
            assert list(load(str(path))) == ["alice"], text
        else:
            with pytest.raises(PasswordFileError, match=re.escape(error)):
                load(str(path))
    path.write_text(line)
    now = [0.0]
    passwords = Passwords(load(str(path)), clock=lambda: now[0])
    checks = []
    real_check = passwords.check
    monkeypatch.setattr(passwords, "check", lambda *a: checks.append(a) or real_check(*a))

    def basic(raw: bytes) -> str:
        return "Basic " + base64.b64encode(raw).decode()
    right = basic(b"alice:right horse")
    refused = [None, "", "Basic", "Bearer abc", "Basic !!!!", "Basic YWxpY2U", "Basic \u00e9\u00e9",
               basic(b"alice"), basic(b"alice:wrong"), basic(b"\xffalice:right horse"),
               basic(b"alice:right horse\xff"), basic(b"bob:right horse"), basic(b":right horse")]
    for header in refused:
        assert passwords.user_of(header) is None, header
    assert passwords.user_of(right) == "alice" and passwords.user_of("basic  " + right[6:]) == "alice"
    assert [name for name, _ in checks] == ["alice", "bob", "", "alice", "alice"]
    checks.clear()  # each header checked stays known for a while, right or wrong
    assert [passwords.user_of(h) for h in (right, basic(b"alice:wrong"))] == ["alice", None]
    assert checks == []
    now[0] += password_file.VERIFIED_S + 1  # then it is checked again
    assert passwords.user_of(right) == "alice" and len(checks) == 1


def test_password_checks_run_one_at_a_time(tmp_path, monkeypatch):
    """Guesses from many requests at once take one core: scrypt never runs twice at a time."""
    path = tmp_path / "passwords"
    path.write_text(run_web("--hash-password", "alice", stdin="right horse\n").stdout)
    path.chmod(0o600)
    passwords = Passwords(load(str(path)))
    running, most = [0], [0]
    real_derive = password_file._derive

    def derive(*arguments):
        running[0] += 1
        most[0] = max(most[0], running[0])
        time.sleep(0.02)
        running[0] -= 1
        return real_derive(*arguments)
    monkeypatch.setattr(password_file, "_derive", derive)
    headers = ["Basic " + base64.b64encode(f"alice:guess {n}".encode()).decode() for n in range(8)]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(passwords.user_of, headers)) == [None] * 8
    assert most[0] == 1


@pytest.mark.units(0)
def test_a_flood_of_guesses_does_not_hold_up_the_stop(simulated_units, web_server, tmp_path):
    """Guesses still waiting for their check when SIGTERM comes are dropped, not checked first:
    the server ends cleanly while the flood goes on (the wait for it is a hang's bound, not a
    speed: a loaded machine takes long over each check)."""
    path = tmp_path / "passwords"
    path.write_text(run_web("--hash-password", "alice", stdin="right horse\n").stdout)
    path.chmod(0o600)
    server = web_server("--password-file", path)

    async def flood_then_stop():
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as client:
            async def guess(number):
                try:
                    auth = aiohttp.BasicAuth("alice", f"guess {number}")
                    async with client.get(server.url + "/state", auth=auth) as reply:
                        return reply.status
                except aiohttp.ClientError:
                    return None  # cut off by the stop
            guesses = [asyncio.create_task(guess(number)) for number in range(600)]
            await asyncio.to_thread(wait_until, lambda: "wrong user name or password" in server.output())
            server.process.terminate()
            code = await asyncio.to_thread(server.process.wait, 120)
            return code, await asyncio.gather(*guesses)
    code, statuses = asyncio.run(flood_then_stop())
    assert code == 0
    # Refused, turned away (too many checks waiting for this client, or connections), cut off, or
    # told the server is stopping (asked after the checks stopped).
    assert set(statuses) <= {401, 429, 503, None} and statuses.count(401) < len(statuses)
