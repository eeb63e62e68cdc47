"""brevonix-web's rows: how late an input change shows on the page in a real headless Chromium,
against the library's own event sent over a bare WebSocket hop to a minimal page (both measured
on the same changes at once), and sixteen units with every port changing at 50 Hz to three open
pages: the hits each page got against the server's count, and the server's CPU share. The units
are served by brevonix-web-bench-units (bench/web_busy_units.cpp), which changes their inputs in
its own process.

    /usr/bin/python3 bench/web_latency.py BIN_DIR LIBRARY [--quick]
    (bench/web_latency.py bare PORT runs the bare hop's server: unit 0's events to a WebSocket)
"""
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TICK = os.sysconf("SC_CLK_TCK")
BARE_PAGE = """<!DOCTYPE html><script>
window.last = {}; const ws = new WebSocket(`ws://${location.host}/ws`);
ws.onmessage = (e) => { const m = JSON.parse(e.data);
  window.last[`${m.unit}.${m.port}`] = {data: m.data, at: performance.timeOrigin + performance.now()}; };
</script>"""


async def bare_server(port):
    """The baseline: unit 0 opened with events, each trigger hit sent as is to every socket."""
    import brevonix
    from aiohttp import web
    sockets = set()

    async def page(request):
        return web.Response(text=BARE_PAGE, content_type="text/html")

    async def socket_handler(request):
        ws = web.WebSocketResponse(compress=False)
        await ws.prepare(request)
        sockets.add(ws)
        async for _ in ws:
            pass
        sockets.discard(ws)
        return ws
    app = web.Application()
    app.router.add_get("/", page)
    app.router.add_get("/ws", socket_handler)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", port).start()
    with brevonix.open(0, events=True) as unit:
        unit.set_trigger("PA", brevonix.TRG_ALT, 0xFF, 0)
        async for record in unit.aevents():
            if isinstance(record, brevonix.Event):
                text = json.dumps({"unit": 0, "port": record.port, "data": record.data})
                for ws in list(sockets):
                    await ws.send_str(text)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if condition():
                return
        except Exception:  # a page not built yet
            pass
        if time.monotonic() > deadline:
            sys.exit(f"web bench: timed out waiting for {what}")
        time.sleep(0.01)


def control(namespace, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
        client.connect(str(namespace / "brevonix-unitsim.control"))
        client.send(request.encode())
        reply = client.recv(4096)
    assert reply.startswith(b"ok"), reply


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                     "--disable-backgrounding-occluded-windows"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def open_windows(driver, urls):
    """One window per URL; returns their handles."""
    handles = []
    for url in urls:
        if handles:
            driver.switch_to.new_window("window")
        driver.get(url)
        handles.append(driver.current_window_handle)
    return handles


def last_at(driver, handle, stats, value):
    driver.switch_to.window(handle)
    found = driver.execute_script(f"return {stats}['0.0'] || null")
    return found["at"] if found and found["data"] == value else None


def latency(bin_dir, env, namespace, samples):
    """Each change measured on both pages; returns the pairs (web ms, bare ms)."""
    web_port, bare_port = free_port(), free_port()
    processes = [subprocess.Popen([bin_dir / "brevonix-web", "--listen", f"127.0.0.1:{web_port}",
                                   "--units", "0"], env=env, stdout=subprocess.DEVNULL),
                 subprocess.Popen([sys.executable, __file__, "bare", str(bare_port)], env=env)]
    driver = browser()
    try:
        web, bare = open_windows(driver, [f"http://127.0.0.1:{web_port}/", f"http://127.0.0.1:{bare_port}/"])
        driver.switch_to.window(web)
        wait(lambda: "present, open" in driver.find_element("id", "unit-0-presence").text, "the page")
        pairs = []
        for sample in range(samples):
            value = sample % 255 + 1
            time.sleep(0.03 + (sample % 7) * 0.003)  # the event threads' 10 ms polls at any phase
            sent = time.time() * 1000
            control(namespace, f"input 0 0 {value}")
            times = {}
            wait(lambda: all(times.setdefault(h, last_at(driver, h, s, value)) or times.pop(h)
                             for h, s in ((web, "window.brevonixStats.last"), (bare, "window.last"))),
                 "both pages")
            pairs.append((times[web] - sent, times[bare] - sent))
        return pairs
    finally:
        driver.quit()
        for process in processes:
            process.terminate()
            process.wait(timeout=30)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def busy_station(bin_dir, env, units, seconds):
    """Sixteen units, every port at 50 Hz, three pages; returns (changes, their seconds, late steps,
    server hits, events the library reported lost, hits per page, losses per page, server CPU %)."""
    port = free_port()
    server = subprocess.Popen([bin_dir / "brevonix-web", "--listen", f"127.0.0.1:{port}"], env=env,
                              stdout=subprocess.DEVNULL)
    driver = browser()
    try:
        handles = open_windows(driver, [f"http://127.0.0.1:{port}/"] * 3)
        for handle in handles:
            driver.switch_to.window(handle)
            wait(lambda: "present, open" in driver.find_element("id", "unit-15-presence").text, "the page")
        before, wall = cpu_seconds(server.pid), time.monotonic()
        units.stdin.write(f"drive {seconds} 50\n")
        units.stdin.flush()
        done = units.stdout.readline().split()
        if done[:1] != ["done"]:
            sys.exit(f"web bench: the units said {' '.join(done)}")
        elapsed, used = time.monotonic() - wall, cpu_seconds(server.pid) - before
        time.sleep(1.0)  # the last hits fetched and sent
        state = json.loads(subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/state"],
                                          capture_output=True, text=True, check=True).stdout)
        total = sum(sum(unit["hits"]) for unit in state["units"] if unit.get("hits"))
        # The events the library reported lost to the server (each unit's count since it opened).
        library_lost = sum(unit.get("lost", 0) for unit in state["units"])
        pages, losses = [], []
        for handle in handles:
            driver.switch_to.window(handle)
            pages.append(driver.execute_script("return window.brevonixStats.hits"))
            losses.append(driver.execute_script("return window.brevonixStats.lost"))
        return (int(done[1]), float(done[2]), int(done[3]), total, library_lost, pages, losses,
                used / elapsed * 100)
    finally:
        driver.quit()
        server.terminate()
        server.wait(timeout=30)


def main():
    if sys.argv[1] == "bare":
        asyncio.run(bare_server(int(sys.argv[2])))
        return
    bin_dir, library = Path(sys.argv[1]).resolve(), sys.argv[2]
    quick = "--quick" in sys.argv
    sys.path[:0] = [str(ROOT / "python"), str(ROOT / "web")]
    with tempfile.TemporaryDirectory(prefix="brevonix-web-bench-") as folder:
        work = Path(folder)
        namespace = work / "ns"
        namespace.mkdir(mode=0o700)
        env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace), BREVONIX_LIBRARY=library,
                   PYTHONPATH=f"{ROOT / 'python'}:{ROOT / 'web'}")
        # Sixteen units served by a bench program, whose inputs change without a control request
        # per change (the simulated driver's control channel takes a few hundred a second).
        driver = subprocess.Popen([bin_dir / "brevonix-web-bench-units"], env=env, text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            if driver.stdout.readline().strip() != "ready":
                sys.exit("web bench: the units did not start")
            for unit in range(16):
                subprocess.run([bin_dir / "brevonix", "dir", str(unit), *[f"P{p}=in" for p in "ABCDEF"]],
                               env=env, check=True, capture_output=True)
            report_latency(latency(bin_dir, env, namespace, 40 if quick else 200))
            report_busy(*busy_station(bin_dir, env, driver, 3 if quick else 10))
        finally:
            driver.stdin.close()
            driver.wait(timeout=30)


def report_latency(pairs):
    web = [w for w, _ in pairs]
    bare = [b for _, b in pairs]
    rounds = [pairs[i:i + len(pairs) // 5] for i in range(0, len(pairs), len(pairs) // 5)][:5]
    ratios = [statistics.median(w for w, _ in r) / statistics.median(b for _, b in r) for r in rounds]
    ratio = statistics.median(web) / statistics.median(bare)
    print(f"| input change to brevonix-web's page in Chromium, median {statistics.median(web):.1f} ms "
          f"(90th percentile {statistics.quantiles(web, n=10)[-1]:.1f} ms) | the library's event over a "
          f"bare WebSocket to a minimal page, median {statistics.median(bare):.1f} ms (90th "
          f"{statistics.quantiles(bare, n=10)[-1]:.1f} ms) | {ratio:.2f}x | {min(ratios):.2f}-{max(ratios):.2f} "
          f"| at most 1.5x | {'met' if ratio <= 1.5 else 'NOT met'} |")


def report_busy(changes, seconds, late, total, library_lost, pages, losses, cpu):
    """Every change driven is a hit of the server's or an event the library reported lost, and
    every page got every hit the server counted, without a message lost on the way."""
    accounted = total + library_lost
    pages_whole = all(hits == total for hits in pages) and not any(losses)
    print(f"| brevonix-web, 16 units with every port changing at 50 Hz ({changes / seconds:.0f} "
          f"changes/s, {late} steps late by more than a period), three pages | {changes} changes "
          f"driven: the server's {total} hits + {library_lost} reported lost = {accounted}; pages "
          f"got {', '.join(map(str, pages))}, page messages lost {', '.join(map(str, losses))} | "
          f"server CPU {cpu:.1f}% of a core | changes = hits + lost, every page every hit | "
          f"{'met' if accounted == changes and pages_whole else 'NOT met'} |")


if __name__ == "__main__":
    main()
