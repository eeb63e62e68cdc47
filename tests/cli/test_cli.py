"""Each subcommand's output and exit code, against simulated units."""
import json
import signal
import subprocess
import time

import pytest

EXIT_UNIT_ERROR, EXIT_USAGE, EXIT_UNIT_GONE = 1, 2, 3


def wait_until_waiting(process, driver, unit=0, port="PA"):
    """watch and record have set their trigger once the unit shows the condition."""
    deadline = time.monotonic() + 10
    while "ALT" not in next(line for line in driver.control("show", unit).splitlines()
                            if line.strip().startswith(port)):
        assert process.poll() is None, process.stderr.read()
        assert time.monotonic() < deadline
        time.sleep(0.02)


def drive(driver, values, unit=0, port="PA"):
    for value in values:
        driver.control("input", unit, port, value)
        time.sleep(0.08)  # more than the event thread's 10 ms poll: one event per change


def test_list_and_info_plain_and_json(driver):
    listed = driver.tool("list")
    assert listed.returncode == 0
    assert listed.stdout.splitlines() == ["unit 0: BREVONIX SIM-DIO6X8 1.00",
                                          "unit 1: BREVONIX SIM-DIO6X8 1.00"]
    entries = json.loads(driver.tool("list", "--json").stdout)
    assert [(e["unit"], e["openable"], e["device"]) for e in entries] == [
        (0, True, "SIM-DIO6X8"), (1, True, "SIM-DIO6X8")]

    info = driver.tool("info", 1)
    assert info.returncode == 0
    assert "unit 1: BREVONIX SIM-DIO6X8 1.00" in info.stdout
    assert "switch value 0x01" in info.stdout
    record = json.loads(driver.tool("info", 1, "--json").stdout)
    assert record["switch_value"] == 1 and record["unit_type"] == 1
    assert record["buffer_size"] == 1048576 and record["directions"] == 0


def test_get_set_and_dir(driver):
    assert driver.tool("set", 0, "PB=0x5A", "2=17").returncode == 0
    got = driver.tool("get", 0, "PB", "pc", "5")
    assert got.stdout == "PB=0x5A\nPC=0x11\nPF=0x00\n"
    assert json.loads(driver.tool("get", 0, "PB", "--json").stdout) == {"PB": 0x5A}

    assert driver.tool("dir", 0, "PA=in", "PD=in").stdout.startswith("0x09 PA=in PB=out")
    assert driver.tool("dir", 0, "PD=out").stdout.startswith("0x01 ")
    assert json.loads(driver.tool("dir", 0, "0x3F", "--json").stdout)["directions"] == 0x3F
    assert driver.tool("dir", 0, "0").returncode == 0


@pytest.mark.parametrize("words, code, message", [
    (("get", 7, "PA"), EXIT_UNIT_GONE, "unit 7: BrvxCreate: error 2 (Device not found)"),
    (("get", 0, "PX"), EXIT_USAGE, "'PX' is not a port"),
    (("get", 16, "PA"), EXIT_USAGE, "'16' is not a unit number"),
    (("set", 0, "PB=256"), EXIT_USAGE, "bad port value '256'"),
    (("set", 0, "PB"), EXIT_USAGE, "not of the form NAME=VALUE"),
    (("dir", 0, "PA=sideways"), EXIT_USAGE, "not a direction"),
    (("filter", 0, 6, 1), EXIT_USAGE, "bad filter interval code '6'"),
    (("trigger", 0, "PA", "XOR", 1, 1), EXIT_USAGE, "trigger mode"),
    (("wdt", 0, "start", 9), EXIT_USAGE, "bad cycle code '9'"),
    (("wdt", 0, "explode"), EXIT_USAGE, "wdt takes"),
    (("frobnicate",), EXIT_USAGE, ""),
])
def test_errors_name_the_unit_operation_and_code(driver, words, code, message):
    done = driver.tool(*words)
    assert done.returncode == code
    assert message in done.stderr
    assert done.stdout == ""


def test_a_unit_error_carries_the_units_code(driver):
    driver.tool("dir", 0, "PA=in")
    done = driver.tool("set", 0, "PA=1")
    assert done.returncode == EXIT_UNIT_ERROR
    assert done.stderr.strip() == "brevonix: unit 0: BrvxOutPort: error 7 (Bad direction)"


def test_a_unit_in_use_by_another_process_still_answers(driver):
    holder = driver.start_tool("watch", 0, "PA", "--idle-timeout", 20)
    try:
        wait_until_waiting(holder, driver)
        assert driver.tool("set", 0, "PB=0x33").returncode == 0
        assert driver.tool("get", 0, "PB").stdout == "PB=0x33\n"
    finally:
        holder.send_signal(signal.SIGINT)
        holder.wait(timeout=10)


def test_watchdog_filter_and_trigger(driver):
    assert driver.tool("wdt", 0, "default", "PB=0xF0", "PC=0x0F").returncode == 0
    assert driver.tool("wdt", 0, "start", 3).returncode == 0
    assert driver.tool("wdt", 0, "status").stdout.startswith("running")
    assert driver.tool("wdt", 0, "reset").returncode == 0
    assert driver.tool("filter", 0, 2, 3).returncode == 0
    assert "filter: interval 2, count 3" in driver.control("show", 0)
    assert driver.tool("trigger", 0, "PC", "and", "0x0F", "0x05").returncode == 0
    shown = driver.control("show", 0)
    assert "AND mask 0x0F data 0x05" in shown
    assert "watchdog: cycle 3" in shown


def test_watch_counts_events_and_restores_the_conditions(driver):
    watch = driver.start_tool("watch", 0, "PA", "--count", 3)
    wait_until_waiting(watch, driver)
    drive(driver, ["0x01", "0x03", "0x07"])
    out, err = watch.communicate(timeout=10)
    assert watch.returncode == 0, err
    lines = out.splitlines()
    assert [line.split()[1:] for line in lines] == [
        ["#1", "PA", "0x01", "changed", "0x01"],
        ["#2", "PA", "0x03", "changed", "0x02"],
        ["#3", "PA", "0x07", "changed", "0x04"]]
    assert "PA    out" in driver.control("show", 0), "directions put back"
    assert "ALT" not in driver.control("show", 0), "trigger put back"


def test_watch_json_and_format(driver):
    watch = driver.start_tool("watch", 0, "PB:OR:0x80:0x80", "--count", 1, "--json")
    deadline = time.monotonic() + 10
    while "OR mask 0x80" not in driver.control("show", 0):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    drive(driver, ["0x80"], port="PB")
    out, _ = watch.communicate(timeout=10)
    event = json.loads(out)
    assert (event["seq"], event["port"], event["data"], event["changed"]) == (1, "PB", 0x80, 0x80)

    formatted = driver.start_tool("watch", 0, "PA", "--count", 1, "--format", "{unit}/{port}={data}")
    wait_until_waiting(formatted, driver)
    drive(driver, ["0x42"])
    out, _ = formatted.communicate(timeout=10)
    assert out == "0/PA=0x42\n"


def test_watch_restores_the_conditions_after_sigint(driver):
    watch = driver.start_tool("watch", 0, "PA")
    wait_until_waiting(watch, driver)
    watch.send_signal(signal.SIGINT)
    watch.communicate(timeout=10)
    assert watch.returncode == 0
    assert "ALT" not in driver.control("show", 0)


def test_an_unplug_during_watch_ends_it_with_its_own_code(driver):
    watch = driver.start_tool("watch", 1, "PA")
    wait_until_waiting(watch, driver, unit=1)
    driver.control("unplug", 1)
    _, err = watch.communicate(timeout=10)
    assert watch.returncode == EXIT_UNIT_GONE
    assert "unit 1 was pulled out" in err


def test_watch_idle_timeout_ends_quietly(driver):
    started = time.monotonic()
    done = driver.tool("watch", 0, "PA", "--idle-timeout", "0.3")
    assert done.returncode == 0 and done.stdout == ""
    assert time.monotonic() - started < 5


def test_record_writes_a_dump_that_sigrok_reads(driver, tmp_path):
    dump = tmp_path / "pa.vcd"
    record = driver.start_tool("record", 0, "PA", "--vcd", dump, "--count", 3)
    wait_until_waiting(record, driver)
    changes = [0x10, 0x30, 0x31]
    drive(driver, [hex(v) for v in changes])
    out, err = record.communicate(timeout=10)
    assert record.returncode == 0, err
    assert out == f"recorded 3 events to {dump}\n"

    converted = subprocess.run(
        ["sigrok-cli", "-I", "vcd:downsample=1000", "-i", str(dump), "-O", "csv"],
        capture_output=True, text=True, timeout=60)
    assert converted.returncode == 0, converted.stderr
    header = next(line for line in converted.stdout.splitlines() if line.startswith("; Channels"))
    channels = header.split(": ", 1)[1].split(", ")
    assert channels[:8] == [f"PA{bit}" for bit in range(8)] and len(channels) == 48
    rows = [line for line in converted.stdout.splitlines() if line[:1] in "01"]
    seen = []
    for row in rows:
        bits = row.split(",")
        value = sum(int(bits[bit]) << bit for bit in range(8))
        if not seen or seen[-1] != value:
            seen.append(value)
    assert seen == [0x00] + changes
