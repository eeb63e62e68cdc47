"""Who may use the page, in a real headless Chromium: a page of another origin cannot write even
with a page's token, and a wrong password over TLS gets nothing of the units."""
import subprocess
import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest
from selenium.webdriver.common.by import By

from conftest import latch, open_details, text_of, wait_text
from suite_support import BIN, wait_until

# Opens the server's socket and asks for PB0 to be set with the token given; says what happened.
WRITER = """
const ws = new WebSocket("ws://127.0.0.1:%(port)d/ws");
const out = document.getElementById("%(out)s") || document.body.appendChild(
  Object.assign(document.createElement("pre"), {id: "%(out)s"}));
ws.onopen = () => ws.send(JSON.stringify({op: "bit", unit: 0, port: 1, bit: 0, value: true,
                                          token: "%(token)s", id: 1}));
ws.onmessage = (event) => { if (event.data.includes('"t":"result"')) out.textContent = "answered " + event.data; };
ws.onclose = (event) => { if (!out.textContent) out.textContent = "closed " + event.code; };
"""


@pytest.fixture
def other_origin(tmp_path):
    """A plain web server on another port of 127.0.0.1: another origin."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(SimpleHTTPRequestHandler, directory=tmp_path))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield tmp_path, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.units(0)
def test_another_origin_cannot_write(simulated_units, web_server, browser, other_origin):
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "unit-0-presence", "present, open")
    token = browser.find_element(By.CSS_SELECTOR, 'meta[name="brevonix-token"]').get_attribute("content")
    script = WRITER % {"port": server.port, "token": token, "out": "attempt"}
    folder, origin = other_origin
    (folder / "attack.html").write_text(f"<!DOCTYPE html><body><script>{script}</script></body>")
    browser.get(f"{origin}/attack.html")
    wait_text(browser, "attempt", "closed")  # the handshake was refused
    assert latch(simulated_units, 0, "PB") == 0x00
    assert "refused a socket from origin " + origin in server.output()
    # The same script from the page's own origin writes: the origin alone made the difference.
    browser.get(server.url)
    wait_text(browser, "unit-0-presence", "present, open")
    browser.execute_script(script.replace('"attempt"', '"own"'))
    wait_text(browser, "own", '"ok":true')
    assert latch(simulated_units, 0, "PB") == 0x01


def make_credentials(folder):
    """A throwaway self-signed certificate and a password file with alice's entry."""
    cert, key, passwords = folder / "cert.pem", folder / "key.pem", folder / "passwords"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    line = subprocess.run([BIN / "brevonix-web", "--hash-password", "alice"], input="right horse\n",
                          capture_output=True, text=True, check=True).stdout
    passwords.write_text("# the station's operators\n" + line)
    passwords.chmod(0o600)
    return ["--tls-cert", cert, "--tls-key", key, "--password-file", passwords]


@pytest.mark.units(0)
def test_wrong_password_gets_no_data(simulated_units, web_server, browser, tmp_path):
    server = web_server(*make_credentials(tmp_path), scheme="https")
    address = server.url.removeprefix("https://")
    browser.get(f"https://alice:wrong@{address}/")
    wait_until(lambda: "wrong user name or password" in server.output(), what="the refusal")
    assert not browser.find_elements(By.ID, "unit-0")
    assert "SIM-DIO6X8" not in browser.page_source
    browser.get(f"https://alice:right%20horse@{address}/")
    wait_text(browser, "unit-0-presence", "present, open")
    open_details(browser, 0)
    wait_text(browser, "unit-0-info", "SIM-DIO6X8")
    assert text_of(browser, "link") == "live"
