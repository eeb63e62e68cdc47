"""brevonix-web against the simulated driver: started as a user would start it, read over HTTP and
WebSocket, and looked at in a real headless Chromium driven by Selenium."""
import contextlib
import os
import resource
import shutil
import pwd
import signal
import socket
import subprocess
import tempfile
import time

import pytest

pytest_plugins = ["brevonix.testing"]

from suite_support import BIN, cannot_run_here, free_port, wait_listening, wait_until


class WebServer:
    """brevonix-web on a free loopback port in the simulated units' namespace."""

    def __init__(self, units, *options, scheme="http", files=None, port=None):
        self.port = port or free_port()
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self.log = tempfile.TemporaryFile(mode="w+")

        def limit_files():  # a server with few descriptors, as a unit without LimitNOFILE has
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.process = subprocess.Popen(
            [BIN / "brevonix-web", "--listen", f"127.0.0.1:{self.port}", *map(str, options)],
            stdout=self.log, stderr=subprocess.STDOUT, text=True,
            env=dict(units.env, PYTHONFAULTHANDLER="1"), preexec_fn=limit_files if files else None)
        wait_listening(self.port, self.process, "brevonix-web", self.output)

    def output(self) -> str:
        self.log.seek(0)
        return self.log.read()

    def stop(self) -> str:
        """Stops the server with SIGTERM; one that does not end is aborted, and the test fails
        with its threads' tracebacks."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.send_signal(signal.SIGABRT)
                self.process.wait(timeout=30)
                pytest.fail("brevonix-web did not end on SIGTERM:\n" + self.output())
        return self.output()


@pytest.fixture
def web_server(simulated_units):
    """Starts servers with the options given; stops them after the test."""
    started = []

    def start(*options, scheme="http", files=None, port=None):
        server = WebServer(simulated_units, *options, scheme=scheme, files=files, port=port)
        started.append(server)
        return server
    yield start
    for server in started:
        output = server.stop()
        # Whatever a test sent, the server answered it: no request ended in an exception.
        assert "Traceback" not in output and "Error handling request" not in output, output


class Outsider:
    """A throwaway local user outside the station: sockets it makes belong to it."""

    def __init__(self, name):
        self.name = name
        self.uid = pwd.getpwnam(name).pw_uid

    @contextlib.contextmanager
    def acting(self):
        """Within: sockets made are the outsider's (the kernel takes their owner at creation)."""
        os.seteuid(self.uid)
        try:
            yield
        finally:
            os.seteuid(0)

    def sockets(self, count):
        with self.acting():
            return [socket.socket() for _ in range(count)]


@pytest.fixture
def outsider():
    """A local user made for the test and removed after it (root only, else skipped)."""
    if os.geteuid() != 0:
        cannot_run_here("needs root to make a throwaway user")
    name = f"brvxwx{os.getpid() % 100000}"
    subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], check=True,
                   capture_output=True)
    try:
        yield Outsider(name)
    finally:
        subprocess.run(["userdel", name], capture_output=True)


def tool(units, *words):
    """The brevonix command-line tool in the units' namespace; returns its output."""
    done = subprocess.run([BIN / "brevonix", *map(str, words)], env=units.env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def port_row(shown: str, port: str) -> str:
    """A port's row of `brevonix-unitsim show`."""
    return next(line for line in shown.splitlines() if line.split()[:1] == [port])


def latch(units, unit: int, port: str) -> int:
    return int(port_row(units.show(unit), port).split()[2], 16)


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium; skipped only where Chromium or its driver is not installed."""
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        cannot_run_here("chromium and chromium-driver are not installed (scripts/setup installs them)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--ignore-certificate-errors", "--window-size=1400,1000"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    yield driver
    driver.quit()


def text_of(browser, element_id: str) -> str:
    from selenium.webdriver.common.by import By
    found = browser.find_elements(By.ID, element_id)
    return found[0].text if found else ""


def wait_text(browser, element_id: str, expected: str, timeout=30.0):
    """Waits until the element's text contains expected."""
    wait_until(lambda: expected in text_of(browser, element_id), timeout,
               lambda: f"'{expected}' in #{element_id} (it shows '{text_of(browser, element_id)}')")


def open_details(browser, unit: int):
    """Opens a unit's details from its row, as a user does (a click on the unit's name)."""
    from selenium.webdriver.common.by import By
    opener = browser.find_element(By.ID, f"unit-{unit}-open")
    if opener.get_attribute("aria-expanded") != "true":
        opener.click()
    wait_until(lambda: browser.find_element(By.ID, f"unit-{unit}-details").is_displayed(),
               what=f"unit {unit}'s details shown")
    # Back up to the rows, as the user does: Selenium clicks a lamp half under the sticky header
    # where it is (the header takes the click) instead of scrolling it into view.
    browser.execute_script("window.scrollTo(0, 0)")
