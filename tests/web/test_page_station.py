"""The station at a glance and over time: 16 units on one 1366x768 screen, rows that stay where
they are while units come and go, details reachable from the keyboard, each port's last changes
and the station's change log, and the names an operator gives units and ports."""
import datetime
import os
import re
import signal
import subprocess

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import open_details, text_of, wait_text
from suite_support import BIN, wait_until

PORTS = ("PA", "PB", "PC", "PD", "PE", "PF")


def rows(browser):
    """Each unit row's place on the screen, by unit number."""
    return {int(row.get_attribute("data-unit")): row.rect
            for row in browser.find_elements(By.CSS_SELECTOR, "#units .unit-row")}


@pytest.mark.units(*range(16))
def test_sixteen_units_on_one_screen_rows_stay_put(simulated_units, web_server, browser):
    server = web_server()
    browser.set_window_size(1366, 768)
    try:
        browser.get(server.url)
        wait_text(browser, "unit-15-presence", "present, open")
        width, height = browser.execute_script("return [innerWidth, innerHeight]")
        assert height >= 600  # a 1366x768 screen's window, less the browser's own bars
        lamps = browser.find_elements(By.CSS_SELECTOR, "#units .lamp")
        assert len(lamps) == 16 * 48
        for lamp in lamps:  # every lamp of every unit on the screen, no scrolling
            box = lamp.rect
            assert box["y"] >= 0 and box["y"] + box["height"] <= height, lamp.get_attribute("id")
            assert box["x"] >= 0 and box["x"] + box["width"] <= width, lamp.get_attribute("id")
        # Bit numbers above every port's lamps, bit 7 on the left.
        header = browser.find_element(By.ID, "bits").text.split()
        assert header == ["unit"] + [w for port in PORTS for w in [port, *"76543210"]]
        seen = rows(browser)
        assert sorted(seen) == list(range(16))
        assert [seen[n]["y"] for n in range(16)] == sorted(seen[n]["y"] for n in range(16))
        # A unit going and coming moves no other row, and its own row keeps its place and size.
        simulated_units.unplug(5)
        wait_text(browser, "unit-5-presence", "not present")
        assert "absent" in browser.find_element(By.ID, "unit-5").get_attribute("class")
        assert not browser.find_element(By.ID, "unit-5-PA-bit-0").is_displayed()
        assert rows(browser) == seen
        simulated_units.plug(5)
        wait_text(browser, "unit-5-presence", "present, open")
        assert rows(browser) == seen
    finally:
        browser.set_window_size(1400, 1000)


@pytest.mark.units(0, 1)
def test_details_reachable_by_keyboard(simulated_units, web_server, browser):
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "unit-1-presence", "present, open")
    details = browser.find_element(By.ID, "unit-1-details")
    assert not details.is_displayed()
    # From the unit's name in its row: Enter opens the details and takes the focus there.
    browser.execute_script("document.getElementById('unit-0-open').focus()")
    browser.switch_to.active_element.send_keys(Keys.TAB)  # past unit 0's name and lamps
    for _ in range(48):
        browser.switch_to.active_element.send_keys(Keys.TAB)
    opener = browser.switch_to.active_element
    assert opener.get_attribute("id") == "unit-1-open"
    assert opener.accessible_name == "Unit 1"
    assert opener.get_attribute("aria-expanded") == "false"
    opener.send_keys(Keys.ENTER)
    wait_until(details.is_displayed, what="unit 1's details shown")
    assert opener.get_attribute("aria-expanded") == "true"
    assert browser.switch_to.active_element.get_attribute("id") == "unit-1-details-title"
    wait_text(browser, "unit-1-info", "SIM-DIO6X8")
    # Tab reaches the controls inside; Escape closes and gives the focus back to the row.
    browser.switch_to.active_element.send_keys(Keys.TAB)
    assert browser.switch_to.active_element.get_attribute("id") == "unit-1-close"
    browser.switch_to.active_element.send_keys(Keys.TAB)
    assert browser.switch_to.active_element.get_attribute("id") == "unit-1-wdt-cycle"
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_until(lambda: not details.is_displayed(), what="unit 1's details closed")
    assert browser.switch_to.active_element.get_attribute("id") == "unit-1-open"


def shown_time(text):
    """The wall-clock time at the start of a listed change or log entry, today."""
    clock = re.match(r"(\d\d):(\d\d):(\d\d)\.(\d{3}) ", text)
    assert clock, text
    hours, minutes, seconds, millis = map(int, clock.groups())
    return datetime.datetime.now().replace(hour=hours, minute=minutes, second=seconds,
                                           microsecond=millis * 1000)


@pytest.mark.units(0, 1)
def test_port_history_and_station_log(simulated_units, web_server, browser):
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "unit-1-presence", "present, open")
    open_details(browser, 0)
    assert text_of(browser, "unit-0-PA-changed") == "no change seen"
    subprocess.run([BIN / "brevonix", "dir", "0", "PA=in"], env=simulated_units.env, check=True)
    before = datetime.datetime.now() - datetime.timedelta(seconds=1)  # the clock shows milliseconds
    for value in (0x11, 0x22, 0x33):
        simulated_units.drive_input(0, "PA", value)
        wait_text(browser, "unit-0-PA-value", f"0x{value:02X}")
    after = datetime.datetime.now() + datetime.timedelta(seconds=1)
    wait_until(lambda: len(text_of(browser, "unit-0-PA-recent").splitlines()) == 3,
               what="three changes listed")
    listed = text_of(browser, "unit-0-PA-recent").splitlines()
    assert [line.split()[1] for line in listed] == ["0x33", "0x22", "0x11"]  # newest first
    times = [shown_time(line) for line in listed]
    assert before <= times[2] <= times[1] <= times[0] <= after
    assert re.fullmatch(r"changed \d+ s ago", text_of(browser, "unit-0-PA-changed"))
    wait_text(browser, "unit-0-PA-changed", "changed 2 s ago")  # kept current, no new message
    # The station's log: what the page wrote (and by whom), units going and coming, the driver.
    browser.find_element(By.ID, "unit-0-PB-bit-4").click()
    wait_text(browser, "unit-0-note", "PB4 set to 1")  # on the row, beside the lamp clicked
    wait_text(browser, "log", "unit 0: PB4 set to 1 by user ")
    simulated_units.unplug(1)
    wait_text(browser, "log", "unit 1 gone")
    simulated_units.plug(1)
    wait_text(browser, "log", "unit 1 came and was opened")
    entries = browser.find_element(By.ID, "log").text.splitlines()
    texts = [entry.split(" ", 1)[1] for entry in entries]
    assert texts.index("unit 1 came and was opened") < texts.index("unit 1 gone") \
        < next(i for i, t in enumerate(texts) if t.startswith("unit 0: PB4 set to 1 by user "))
    assert all(before <= shown_time(entry) for entry in entries[:3])
    # A page loaded later gets the log and the history kept so far.
    browser.get(server.url)
    wait_text(browser, "log", "unit 1 gone")
    open_details(browser, 0)
    wait_text(browser, "unit-0-PA-recent", "0x33")
    simulated_units.stop()
    wait_text(browser, "log", "the driver is not running")


NAMES = """# the press line
unit 0 = Press A
unit 0 PB = valves
unit 0x1 pc = clamps
"""


@pytest.mark.units(0, 1)
def test_names_shown_and_read_again_on_sighup(simulated_units, web_server, browser, tmp_path):
    names = tmp_path / "names"
    names.write_text(NAMES)
    server = web_server("--names", names)
    browser.get(server.url)
    wait_text(browser, "unit-1-presence", "present, open")
    assert text_of(browser, "unit-0-title") == "Unit 0 Press A"
    assert text_of(browser, "unit-1-title") == "Unit 1"
    lamp = browser.find_element(By.ID, "unit-0-PB-bit-4")
    assert lamp.accessible_name == "unit 0 (Press A) PB (valves) bit 4, output, off"
    assert browser.find_element(By.ID, "unit-1-PC-bit-0").accessible_name == \
        "unit 1 PC (clamps) bit 0, output, off"
    open_details(browser, 0)
    assert text_of(browser, "unit-0-PB-name") == "PB (valves)"
    # Read again on SIGHUP; a bad file then keeps the names as they were.
    names.write_text("unit 0 = Press C\n")
    server.process.send_signal(signal.SIGHUP)
    wait_text(browser, "unit-0-title", "Unit 0 Press C")
    wait_until(lambda: browser.find_element(By.ID, "unit-0-PB-bit-4").accessible_name ==
               "unit 0 (Press C) PB bit 4, output, off", what="the lamp renamed")
    names.write_text("unit 0 = Press D\nunit 9 PZ = x\n")
    server.process.send_signal(signal.SIGHUP)
    wait_until(lambda: f"names not read again, the old ones kept: {names}:2:" in server.output(),
               what="the refusal logged")
    assert text_of(browser, "unit-0-title") == "Unit 0 Press C"
    # Without --names, SIGHUP (systemctl reload) says so and the server serves on.
    plain = web_server()
    wait_until(lambda: "serving http://" in plain.output(), what="the server serving")
    plain.process.send_signal(signal.SIGHUP)
    wait_until(lambda: "no names file to read again" in plain.output(), what="the SIGHUP logged")
    assert plain.process.poll() is None


# A names file -> what the server says when it refuses to start with it.
BAD_NAMES = [
    ("unit 0 = A\nunit 0 = B\n", ":2: unit 0 is named already"),
    ("unit 0 PB = A\nunit 0 pb = B\n", ":2: unit 0 PB is named already"),
    ("# fine\n\nunit 16 = A\n", ":3: '16' is not a unit number 0-15"),
    ("unit 0 PG = A\n", ":1: 'PG' is not a port (PA to PF)"),
    ("unit 0 =   \n", ":1: the name is empty"),
    ("unit 0 = " + "x" * 41 + "\n", ":1: the name is longer than 40 characters"),
    ("unit 0 = a\tb\n", ":1: the name has a character that is not printable"),
    ("unit 0 Press A\n", ":1: not 'unit NUMBER = NAME' or 'unit NUMBER PORT = NAME'"),
    ("unit 0 = A\nunit 1 = \xff\n".encode("latin-1"), ":2: not UTF-8"),
]


def test_a_bad_names_file_refused_at_start(tmp_path):
    for number, (content, said) in enumerate(BAD_NAMES):
        path = tmp_path / f"names{number}"
        (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
        done = subprocess.run([BIN / "brevonix-web", "--names", path], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 2, content
        assert f"brevonix-web: --names: {path}{said}" in done.stderr, done.stderr
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # read, it would hang the start
    for path, said in ((tmp_path / "none", "No such file or directory"),
                       (fifo, "not a regular file")):
        done = subprocess.run([BIN / "brevonix-web", "--names", path], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 2
        assert f"--names: {path}: {said}" in done.stderr, done.stderr
