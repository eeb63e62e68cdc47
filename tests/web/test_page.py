"""The page in a real headless Chromium: units shown, inputs live, outputs driven by a click,
read-only and refusals in the library's words, unplug and plug."""
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import latch, open_details, port_row, text_of, tool, wait_text
from suite_support import wait_until


@pytest.mark.units(0, 1)
def test_units_shown_and_inputs_live(simulated_units, web_server, browser):
    server = web_server()
    tool(simulated_units, "dir", 0, "PA=in")
    browser.get(server.url)
    wait_text(browser, "unit-0-presence", "present, open")
    open_details(browser, 0)
    open_details(browser, 1)
    wait_text(browser, "unit-1-info", "BREVONIX SIM-DIO6X8, version 1.00, type 0x01")
    wait_text(browser, "unit-0-openers", "(this server)")
    assert text_of(browser, "mode") == "read-only"
    wait_text(browser, "unit-0-PA-dir", "in")  # read again by the server without an event
    browser.execute_script("window.sameLoad = true")
    simulated_units.drive_input(0, "PA", 0x5A)
    wait_text(browser, "unit-0-PA-value", "0x5A")
    assert browser.execute_script("return window.sameLoad") is True  # no reload
    lit = [bit for bit in range(8)
           if "on" in browser.find_element(By.ID, f"unit-0-PA-bit-{bit}").get_attribute("class")]
    assert lit == [1, 3, 4, 6]
    assert text_of(browser, "unit-0-PA-hits") == "1"
    assert text_of(browser, "unit-0-PA-trigger") == "ALT mask 0xFF data 0x00"
    assert text_of(browser, "unit-1-PA-value") == "0x00"


@pytest.mark.units(0)
def test_writes_from_the_page_reach_the_unit(simulated_units, web_server, browser):
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "mode", "writes allowed")
    wait_text(browser, "unit-0-presence", "present, open")
    open_details(browser, 0)
    browser.find_element(By.ID, "unit-0-PB-bit-0").click()
    wait_until(lambda: latch(simulated_units, 0, "PB") == 0x01, what="PB's latch to be 0x01")
    browser.find_element(By.ID, "unit-0-PB-bit-7").click()
    wait_until(lambda: latch(simulated_units, 0, "PB") == 0x81, what="PB's latch to be 0x81")
    browser.find_element(By.ID, "unit-0-PC-flip").click()
    wait_until(lambda: port_row(simulated_units.show(0), "PC").split()[1] == "in", what="PC an input")
    for field, value in (("mask", "0x0F"), ("data", "0x05")):
        box = browser.find_element(By.ID, f"unit-0-PC-{field}")
        box.clear()
        box.send_keys(value)
    browser.find_element(By.CSS_SELECTOR, "#unit-0-PC-mode option[value='2']").click()
    browser.find_element(By.ID, "unit-0-PC-set-trigger").click()
    wait_text(browser, "unit-0-PC-trigger", "AND mask 0x0F data 0x05")
    assert "AND mask 0x0F data 0x05" in port_row(simulated_units.show(0), "PC")
    # A write the unit refuses shows the library's words: PC is an input now.
    browser.execute_script("brevonixSend({op: 'bit', unit: 0, port: 2, bit: 0, value: true})")
    wait_text(browser, "unit-0-PC-message", "BrvxOutPort: error 7 (Bad direction)")
    assert latch(simulated_units, 0, "PB") == 0x81
    # The watchdog at its shortest cycle (126 ms) runs out: the outputs go to their time-over 0.
    # The page may never show it running: the server may first read it when it has run out.
    stop = browser.find_element(By.ID, "unit-0-wdt-stop")
    where_before = stop.rect
    browser.find_element(By.ID, "unit-0-wdt-start").click()
    wait_until(lambda: latch(simulated_units, 0, "PB") == 0x00, what="the watchdog to run out")
    # The page's word of the time-out moves no control: a click on Stop as it comes stays on Stop.
    wait_text(browser, "unit-0-watchdog", "timed out")
    assert stop.rect == where_before
    # Run out, it reads "stopped, timed out" already: the unit's own state says when Stop is done.
    stop.click()
    wait_until(lambda: "watchdog: cycle 0" in simulated_units.show(0), what="the watchdog stopped")
    wait_text(browser, "unit-0-watchdog", "stopped")


def controls(browser):
    """Every control that changes a unit (opening and closing a unit's details changes nothing)."""
    return browser.find_elements(By.CSS_SELECTOR, "main button:not(.opener):not(.closer), main select, main input")


@pytest.mark.units(0, 1)
def test_an_open_page_goes_stale_and_writes_after_the_server_is_started_again(
        simulated_units, web_server, browser):
    """Without its server every card says it is stale and no control works; the page fetches the
    new run's token by itself: no reload, and no refusal."""
    first = web_server("--allow-writes")
    browser.get(first.url)
    wait_text(browser, "unit-0-presence", "present, open")
    browser.execute_script("window.sameLoad = true")
    open_details(browser, 0)
    open_details(browser, 1)
    browser.find_element(By.ID, "unit-1-PB-bit-3").click()
    wait_text(browser, "unit-1-PB-message", "PB3 set to 1")
    first.stop()
    ended = time.time()
    wait_text(browser, "link", "not connected")
    # Within 2 s of the server's end (the page's own clock, so a busy test runner does not count).
    stale_at = browser.execute_script("return window.brevonixStats.staleAt") / 1000
    assert stale_at - ended < 2.0
    for unit in (0, 1):
        assert browser.find_element(By.ID, f"unit-{unit}-stale").is_displayed()
        assert "stale: not connected" in text_of(browser, f"unit-{unit}")
    assert all(not control.is_enabled() for control in controls(browser))
    browser.set_window_size(1400, 300)  # scrolled to the last card, the header is still in view
    try:
        browser.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        assert browser.execute_script("return window.scrollY") > 0
        assert browser.execute_script(
            "return document.querySelector('header').getBoundingClientRect().top") == 0
        assert browser.find_element(By.ID, "link").is_displayed()
    finally:
        browser.set_window_size(1400, 1000)
        browser.execute_script("window.scrollTo(0, 0)")  # back up to the rows
    web_server("--allow-writes", port=first.port)
    wait_text(browser, "link", "live")
    assert all(control.is_enabled() for control in controls(browser))
    assert not browser.find_element(By.ID, "unit-0-stale").is_displayed()
    assert text_of(browser, "unit-1-PB-message") == ""  # said before the restart: cleared
    browser.find_element(By.ID, "unit-0-PB-bit-0").click()
    wait_until(lambda: latch(simulated_units, 0, "PB") == 0x01, what="PB's latch to be 0x01")
    wait_text(browser, "unit-0-PB-message", "PB0 set to 1")
    assert browser.execute_script("return window.sameLoad") is True


@pytest.mark.units(0)
def test_read_only_refuses_writes(simulated_units, web_server, browser):
    server = web_server()
    browser.get(server.url)
    wait_text(browser, "unit-0-presence", "present, open")
    open_details(browser, 0)
    assert not browser.find_element(By.ID, "unit-0-PB-set-trigger").is_displayed()
    browser.find_element(By.ID, "unit-0-PB-bit-0").click()
    browser.execute_script("brevonixSend({op: 'bit', unit: 0, port: 1, bit: 0, value: true})")
    wait_text(browser, "unit-0-PB-message", "refused: this server is read-only")
    assert latch(simulated_units, 0, "PB") == 0x00


@pytest.mark.units(0, 1)
def test_unplug_and_plug_shown(simulated_units, web_server, browser):
    server = web_server()
    browser.get(server.url)
    wait_text(browser, "unit-1-presence", "present, open")
    simulated_units.unplug(1)
    wait_text(browser, "unit-1-presence", "not present")
    assert "absent" in browser.find_element(By.ID, "unit-1").get_attribute("class")
    assert "present, open" in text_of(browser, "unit-0-presence")
    assert text_of(browser, "driver") == "driver running"
    simulated_units.plug(1)
    wait_text(browser, "unit-1-presence", "present, open")
    open_details(browser, 1)
    tool(simulated_units, "dir", 1, "PD=in")
    wait_text(browser, "unit-1-PD-dir", "in")
    simulated_units.drive_input(1, "PD", 0x81)
    wait_text(browser, "unit-1-PD-value", "0x81")  # the new unit's events reach the page


@pytest.mark.units(0, 1)
def test_driver_not_running_told_apart_from_not_present(simulated_units, web_server, browser):
    server = web_server()
    browser.get(server.url)
    wait_text(browser, "unit-1-presence", "present, open")
    simulated_units.stop()
    wait_text(browser, "driver", "driver not running")
    for unit in (0, 1):
        wait_text(browser, f"unit-{unit}-presence", "not present: the driver is not running")
    assert text_of(browser, "link") == "live"
