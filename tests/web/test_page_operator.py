"""The page as an operator trusts it: outputs as the unit drives them (time-over marked), a write
that cannot take effect said so, the trigger editor reading bytes as the page shows them, the
answer beside the control, and every control named and usable from the keyboard (checked with
the accessibility engine axe-core)."""
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import latch, open_details, port_row, text_of, wait_text
from suite_support import cannot_run_here, wait_until

AXE = Path(__file__).resolve().parents[2] / ".cache/web-test/node_modules/axe-core/axe.min.js"


def label(browser, element_id):
    return browser.find_element(By.ID, element_id).accessible_name


@pytest.mark.units(0)
def test_time_over_outputs_marked_and_a_reset_without_effect_said(simulated_units, web_server, browser):
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "link", "live")
    open_details(browser, 0)
    browser.find_element(By.ID, "unit-0-PB-bit-0").click()
    wait_text(browser, "unit-0-PB-message", "PB0 set to 1")
    wait_text(browser, "unit-0-PB-value", "0x01")
    assert text_of(browser, "unit-0-PB-time-over") == ""
    browser.find_element(By.ID, "unit-0-wdt-start").click()  # 126 ms, never reset
    wait_text(browser, "unit-0-message", "watchdog started (126 ms)")
    wait_text(browser, "unit-0-watchdog", "timed out")
    assert latch(simulated_units, 0, "PB") == 0x00
    wait_text(browser, "unit-0-PB-value", "0x00")  # what the unit drives, not the old latch
    for port in ("PA", "PB", "PF"):
        assert "time-over" in text_of(browser, f"unit-0-{port}-time-over")
    # The unit's row says so too, without its details.
    wait_text(browser, "unit-0-summary", "timed out; PA, PB, PC, PD, PE, PF drive their time-over values")
    assert label(browser, "unit-0-PB-bit-0") == "unit 0 PB bit 0, output, off, time-over value"
    # Reset has no running count to restart: refused, and nothing changes.
    browser.find_element(By.ID, "unit-0-wdt-reset").click()
    wait_text(browser, "unit-0-message", "Reset changes nothing")
    assert "timed out" in text_of(browser, "unit-0-watchdog")
    # Written again, PB drives its latch; the ports not written still drive their time-over value.
    browser.find_element(By.ID, "unit-0-PB-bit-2").click()
    wait_text(browser, "unit-0-PB-message", "PB2 set to 1")
    assert latch(simulated_units, 0, "PB") == 0x04
    wait_until(lambda: text_of(browser, "unit-0-PB-time-over") == "", what="PB's mark cleared")
    assert label(browser, "unit-0-PB-bit-2") == "unit 0 PB bit 2, output, on"
    assert "time-over" in text_of(browser, "unit-0-PC-time-over")
    wait_text(browser, "unit-0-summary", "timed out; PA, PC, PD, PE, PF drive their time-over values")


def set_trigger(browser, port, mode, mask, data):
    if mode is not None:
        browser.find_element(By.CSS_SELECTOR, f"#unit-0-{port}-mode option[value='{mode}']").click()
    for field, value in (("mask", mask), ("data", data)):
        box = browser.find_element(By.ID, f"unit-0-{port}-{field}")
        box.send_keys(Keys.CONTROL, "a", Keys.DELETE)
        if value:
            box.send_keys(value)
    browser.find_element(By.ID, f"unit-0-{port}-set-trigger").click()


# mode, mask, data as typed -> the port's condition after Set, and what the page says beside it.
TRIGGER_CASES = [
    (2, "10", "05", "AND mask 0x10 data 0x05", "PC trigger set to AND mask 0x10 data 0x05"),
    (None, "FF", "0xff", "AND mask 0xFF data 0xFF", "PC trigger set to AND mask 0xFF data 0xFF"),
    (None, "0xFF", "0xFF", "AND mask 0xFF data 0xFF", "PC trigger unchanged"),
    (1, "", "0x00", "AND mask 0xFF data 0xFF", "PC mask is empty: write a byte in hexadecimal, as FF or 0xFF"),
    (1, "255", "0", "AND mask 0xFF data 0xFF", "PC mask '255' is not a byte in hexadecimal: write it as FF or 0xFF"),
    (1, "0F", "0d1", "AND mask 0xFF data 0xFF", "PC data '0d1' is not a byte in hexadecimal"),
]


@pytest.mark.units(0)
def test_trigger_editor_reads_hex_and_starts_from_the_condition(simulated_units, web_server, browser):
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "link", "live")
    open_details(browser, 0)
    # Set without a change keeps the server's own condition.
    assert [browser.find_element(By.ID, f"unit-0-PC-{f}").get_attribute("value")
            for f in ("mode", "mask", "data")] == ["1", "0xFF", "0x00"]
    browser.find_element(By.ID, "unit-0-PC-set-trigger").click()
    wait_text(browser, "unit-0-PC-message", "PC trigger unchanged (ALT mask 0xFF data 0x00): nothing sent")
    for mode, mask, data, shown, said in TRIGGER_CASES:
        set_trigger(browser, "PC", mode, mask, data)
        wait_text(browser, "unit-0-PC-message", said)
        wait_text(browser, "unit-0-PC-trigger", shown)
        assert shown in port_row(simulated_units.show(0), "PC"), (mask, data)
    # A page loaded now starts its editor from the port's condition.
    browser.get(server.url)
    wait_text(browser, "link", "live")
    open_details(browser, 0)
    wait_text(browser, "unit-0-PC-trigger", "AND mask 0xFF data 0xFF")
    assert [browser.find_element(By.ID, f"unit-0-PC-{f}").get_attribute("value")
            for f in ("mode", "mask", "data")] == ["2", "0xFF", "0xFF"]


@pytest.mark.units(0, 1)
def test_every_control_named_keyboard_usable_and_no_serious_accessibility_finding(
        simulated_units, web_server, browser):
    if not AXE.exists():
        cannot_run_here("axe-core is not installed (scripts/setup installs it)")
    server = web_server("--allow-writes")
    browser.get(server.url)
    wait_text(browser, "link", "live")
    wait_text(browser, "unit-1-presence", "present, open")
    open_details(browser, 1)
    assert label(browser, "unit-1-PB-bit-4") == "unit 1 PB bit 4, output, off"
    assert text_of(browser, "unit-1-PB-bit-4") == "0"  # not by colour alone
    for element_id, name in (("unit-1-PD-mode", "unit 1 PD trigger mode"),
                             ("unit-1-PD-mask", "unit 1 PD trigger mask (hexadecimal)"),
                             ("unit-1-PD-set-trigger", "unit 1 PD Set trigger"),
                             ("unit-1-PD-flip", "unit 1 PD In/Out (flip direction)"),
                             ("unit-1-wdt-start", "unit 1 watchdog Start"),
                             ("unit-1-wdt-cycle", "unit 1 watchdog cycle")):
        assert label(browser, element_id) == name
    # From the keyboard: Tab moves along the lamps, space sets the bit.
    browser.execute_script("document.getElementById('unit-1-PB-bit-5').focus()")
    browser.switch_to.active_element.send_keys(Keys.TAB)
    assert browser.switch_to.active_element.get_attribute("id") == "unit-1-PB-bit-4"
    browser.switch_to.active_element.send_keys(Keys.SPACE)
    wait_text(browser, "unit-1-PB-message", "PB4 set to 1")
    assert latch(simulated_units, 1, "PB") == 0x10
    wait_until(lambda: label(browser, "unit-1-PB-bit-4") == "unit 1 PB bit 4, output, on",
               what="the lamp named on")
    assert text_of(browser, "unit-1-PB-bit-4") == "1"
    browser.execute_script(AXE.read_text())
    findings = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document).then((r) => done(r.violations.map((v) =>"
        " ({id: v.id, impact: v.impact, where: v.nodes.slice(0, 3).map((n) => n.target.join(' '))}))));")
    serious = [f for f in findings if f["impact"] in ("serious", "critical")]
    assert serious == [], serious


@pytest.mark.units(0)
def test_a_bytes_lamps_stay_one_row_at_phone_width(simulated_units, web_server, browser):
    server = web_server("--allow-writes")
    browser.set_window_size(390, 844)
    try:
        browser.get(server.url)
        wait_text(browser, "link", "live")
        lamps = [browser.find_element(By.ID, f"unit-0-PB-bit-{bit}").rect for bit in range(7, -1, -1)]
        assert {round(lamp["y"]) for lamp in lamps} == {round(lamps[0]["y"])}
        assert [lamp["x"] for lamp in lamps] == sorted(lamp["x"] for lamp in lamps)  # bit 7 left
        assert all(lamp["width"] >= 24 and lamp["height"] >= 24 for lamp in lamps)
        assert lamps[-1]["x"] + lamps[-1]["width"] <= 390  # the whole byte in the window
    finally:
        browser.set_window_size(1400, 1000)
