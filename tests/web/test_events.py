"""Events as the pages get them: a page that stops reading loses its own messages (and is told
how many) while another page gets every hit, and a port's history downloads as the Value Change
Dump `brevonix record` writes for the same changes."""
import asyncio
import datetime
import json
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
from brevonix_web.vcd import header  # noqa: E402

ALL_INPUTS = ["PA=in", "PB=in", "PC=in", "PD=in", "PE=in", "PF=in"]


def write_trace(path, steps, spacing_us):
    """Every port of unit 0 changing at every step."""
    lines = [header(0, [0] * 6, "test")]
    for step in range(1, steps + 1):
        value = step % 255 + 1 if step % 2 else 0
        lines.append(f"#{step * spacing_us}\n" + "".join(
            f"{(value >> bit) & 1}{chr(33 + port * 8 + bit)}\n" for port in range(6) for bit in range(8)))
    lines.append(f"#{(steps + 1) * spacing_us}\n")
    path.write_text("".join(lines))


def stalled_page(port):
    """A page's socket, opened with a small receive buffer and never read."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", port))
    client.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    return client


def text_frames(client):
    """The server's text frames on a raw socket (after its handshake reply)."""
    client.settimeout(10)  # the server pings only every 30 s: a silence means no more data
    data = b""

    def take(count):
        nonlocal data
        while len(data) < count:
            chunk = client.recv(1 << 16)
            assert chunk, "the server closed the stalled page's socket"
            data += chunk
        taken, data = data[:count], data[count:]
        return taken
    while b"\r\n\r\n" not in data:
        data += client.recv(1 << 16)
    data = data.split(b"\r\n\r\n", 1)[1]
    while True:
        first, size = take(2)
        size &= 0x7F
        if size >= 126:
            size = int.from_bytes(take(2 if size == 126 else 8), "big")
        payload = take(size)
        if first & 0x0F == 1:
            yield payload.decode()


async def read_page(url, seen):
    """A page that reads all the time: counts each kind of message until cancelled."""
    async with aiohttp.ClientSession() as client:
        async with client.ws_connect(url + "/ws") as ws:
            seen["connected"] = True
            async for message in ws:
                for item in json.loads(message.data):
                    seen[item["t"]] = seen.get(item["t"], 0) + 1


@pytest.mark.units(0)
def test_a_stalled_page_loses_only_its_own_messages(simulated_units, web_server, tmp_path):
    tool(simulated_units, "dir", 0, *ALL_INPUTS)
    server = web_server("--page-queue", 16)
    stalled = stalled_page(server.port)
    # Two steps, every port changing at each: twelve hits, fewer than a page's queue holds. The
    # reading page is given each burst's hits before the next burst comes, so that it never falls
    # behind by a queue, however busy the machine; the stalled page falls behind by all of them.
    write_trace(tmp_path / "burst.vcd", 2, 3000)

    async def run():
        seen = {}
        reader = asyncio.create_task(read_page(server.url, seen))
        while "connected" not in seen:
            await asyncio.sleep(0.01)
        async with aiohttp.ClientSession() as client:
            for _ in range(100):
                await asyncio.to_thread(simulated_units.replay, 0, tmp_path / "burst.vcd")
                await asyncio.to_thread(simulated_units.wait_fetched, 0)
                for _ in range(3000):  # up to a minute: only a hang takes that long
                    async with client.get(server.url + "/state") as reply:
                        seen["expected"] = sum((await reply.json())["units"][0]["hits"])
                    if seen.get("hit", 0) >= seen["expected"]:
                        break
                    await asyncio.sleep(0.02)
        reader.cancel()
        return seen
    seen = asyncio.run(run())
    assert seen["expected"] > 1000  # far more than the stalled page's queue and buffers hold
    assert seen["hit"] == seen["expected"] and "lost" not in seen
    for frame in text_frames(stalled):
        if '"t":"lost"' in frame:
            assert int(re.search(r'"t":"lost","count":(\d+)', frame)[1]) > 0
            assert '"t":"snapshot"' in frame  # followed by the current state
            break
    stalled.close()


@pytest.mark.units(0)
def test_history_downloads_as_record_writes_it(simulated_units, web_server, tmp_path):
    tool(simulated_units, "dir", 0, "PA=in", "PC=in")
    simulated_units.drive_input(0, "PC", 0x3C)
    server = web_server()
    recorded = tmp_path / "record.vcd"
    recorder = subprocess.Popen([BIN / "brevonix", "record", "0", "PA", "--vcd", recorded, "--banner"],
                                env=simulated_units.env, stdout=subprocess.PIPE, text=True)
    assert recorder.stdout.readline().startswith("ready:")

    async def fetch(path):
        async with aiohttp.ClientSession() as client:
            async with client.get(server.url + path) as reply:
                return reply.status, reply.headers.get("Content-Disposition"), await reply.text()
    wait_until(lambda: json.loads(asyncio.run(fetch("/state"))[2])["units"][0]["open"])
    before = time.time()
    for value in (0x5A, 0xA5, 0x0F):
        simulated_units.drive_input(0, "PA", value)
        simulated_units.wait_fetched(0)
    wait_until(lambda: json.loads(asyncio.run(fetch("/state"))[2])["units"][0]["hits"][0] == 3)
    recorder.send_signal(signal.SIGINT)
    assert recorder.wait(timeout=60) == 0
    status, disposition, text = asyncio.run(fetch("/vcd/0/PA.vcd"))
    assert (status, disposition) == (200, 'attachment; filename="unit0-PA.vcd"')

    def without_times(dump):  # the date, the writer and the times are each run's own
        return [re.sub(r"^#\d+$", "#", line) for line in dump.splitlines()
                if not line.startswith(("$date", "$version"))]
    assert without_times(text) == without_times(recorded.read_text())
    assert "$version brevonix-web " in text and text.count("\n#") == 5  # #0, 3 changes, the end
    # Time zero a microsecond before the first change, and $date its wall-clock time: a replay
    # begins at once, and each change's time of day can be worked out.
    times = re.findall(r"^#(\d+)$", text, re.M)
    assert times[:2] == ["0", "1"]
    date = re.search(r"^\$date (\S+ \S+) \$end$", text, re.M)[1]
    zero = datetime.datetime.strptime(date, "%Y-%m-%d %H:%M:%S.%f").timestamp()
    assert before <= zero + 0.001 and zero <= time.time()
    assert asyncio.run(fetch("/vcd/5/PA.vcd"))[0] == 404


@pytest.mark.units(0, 1)
def test_many_pages_and_a_unit_pulled_while_written(simulated_units, web_server):
    """Sixty pages at once, half of them gone right after a request, then a burst of writes to
    unit 1 with the unit pulled out in the middle: every request answered, done or refused in
    words, and nothing written to what no request named."""
    server = web_server("--allow-writes")
    html = asyncio.run(_get_text(server.url + "/"))
    token = re.search(r'name="brevonix-token" content="([^"]+)"', html)[1]

    def request(unit, port, bit, value, number):
        return json.dumps({"op": "bit", "unit": unit, "port": port, "bit": bit, "value": value,
                           "token": token, "id": number})

    async def one_page(client, number):
        async with client.ws_connect(server.url + "/ws") as ws:
            await ws.send_str(request(0, 1, number % 8, True, number))
            if number % 2:
                return None  # closed with its request under way
            async for message in ws:
                for item in json.loads(message.data):
                    if item["t"] == "result":
                        return item

    async def burst(client):
        async with client.ws_connect(server.url + "/ws") as ws:
            for number in range(300):  # the unit pulled while the first half is carried out
                if number == 150:
                    await asyncio.to_thread(simulated_units.unplug, 1)
                await ws.send_str(request(1, 2, number % 8, number % 3 != 0, number))
            replies = {}
            async for message in ws:
                replies.update((item["id"], item) for item in json.loads(message.data)
                               if item["t"] == "result")
                if len(replies) == 300:
                    return replies

    async def run():
        async with aiohttp.ClientSession() as client:
            pages = await asyncio.gather(*(one_page(client, n) for n in range(60)))
            return pages, await asyncio.wait_for(burst(client), 60)
    pages, replies = asyncio.run(run())
    assert all(page == {"t": "result", "id": n, "ok": True, "done": f"PB{n % 8} set to 1"}
               for n, page in enumerate(pages) if page)
    refusals = {reply["error"] for reply in replies.values() if not reply["ok"]}
    assert not any(replies[number]["ok"] for number in range(150, 300))
    # Refused as gone: the library's codes 1 and 4, or the server's own words when it knew first.
    assert all(re.fullmatch(r"unit 1: Brvx\w+: error [14] \(.*\)|unit 1 is not open: .*", error)
               for error in refusals), refusals
    done = [replies[number]["ok"] for number in range(300)]
    assert done == sorted(done, reverse=True)  # in order: done until the unit went, then refused
    shown = simulated_units.show(0)
    assert latch(simulated_units, 0, "PB") == 0xFF and "directions 0x00 " in shown
    assert all(latch(simulated_units, 0, port) == 0 for port in ("PA", "PC", "PD", "PE", "PF"))
    simulated_units.plug(1)
    assert json.loads(asyncio.run(_get_text(server.url + "/state")))["writes"]  # still serving


async def _get_text(url):
    async with aiohttp.ClientSession() as client:
        async with client.get(url) as reply:
            return await reply.text()


@pytest.mark.units(0)
def test_stops_cleanly_on_either_signal_with_pages_open(simulated_units, web_server):
    for number in (signal.SIGINT, signal.SIGTERM):
        server = web_server()
        stalled = stalled_page(server.port)

        async def stop_with_pages_open():
            async with aiohttp.ClientSession() as client:
                pages = [await client.ws_connect(server.url + "/ws") for _ in range(5)]
                await pages[0].receive(timeout=30)
                server.process.send_signal(number)
                code = await asyncio.to_thread(server.process.wait, 30)
                while (closed := await pages[1].receive(timeout=30)).type == aiohttp.WSMsgType.TEXT:
                    pass  # what it was sent before the end
                return code, closed.type
        code, closed = asyncio.run(stop_with_pages_open())
        assert code == 0 and closed in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED), (number, closed)
        assert "unit 0 opened" in server.output()
        stalled.close()
