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
from pathlib import Path

import aiohttp
import pytest

from conftest import latch, tool
from suite_support import BIN, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "web"))
from brevonix_web.passwords import Passwords, load  # noqa: E402


def run_web(*arguments, stdin=""):
    return subprocess.run([BIN / "brevonix-web", *map(str, arguments)], input=stdin,
                          capture_output=True, text=True, timeout=60)


def test_bad_arguments_exit_2_saying_which(tmp_path):
    readable, malformed = tmp_path / "readable", tmp_path / "malformed"
    readable.write_text(run_web("--hash-password", "alice", stdin="pw\n").stdout)
    readable.chmod(0o644)
    malformed.write_text("alice:md5:abc\n")
    malformed.chmod(0o600)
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
        (["--bogus"], "unrecognized arguments: --bogus"),
    ]
    for arguments, message in cases:
        done = run_web(*arguments)
        assert (done.returncode, done.stdout) == (2, ""), arguments
        assert message in done.stderr and "Run with --help" in done.stderr, (arguments, done.stderr)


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
    assert same_origin == {"t": "result", "id": 7, "ok": True}
    assert latch(simulated_units, 0, "PB") == 0x04
    bad = asyncio.run(ask(server.url, {**write, "token": token, "port": 6}))
    assert bad["error"] == "'port' must be a number from 0 to 5"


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
