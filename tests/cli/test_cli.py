"""Each subcommand's output and exit code, against simulated units."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

EXIT_UNIT_ERROR, EXIT_USAGE, EXIT_UNIT_GONE, EXIT_CANNOT_START = 1, 2, 3, 4
BIN_DIR = Path(os.environ.get("BREVONIX_BIN_DIR", "build/bin")).resolve()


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
        driver.wait_fetched(unit)  # fetched before the next change: one event per change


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


def test_a_list_that_finds_no_unit_says_where_it_looked(driver, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir(mode=0o700)
    done = driver.tool("list", env=dict(driver.env, BREVONIX_NAMESPACE=str(empty)))
    assert (done.returncode, done.stdout) == (0, f"no units in {empty}: no driver serves this "
                                              "namespace (start one with 'brevonix-unitsim serve'"
                                              ", or set BREVONIX_NAMESPACE to the one a driver "
                                              "serves)\n")
    driver.control("unplug", 0)
    driver.control("unplug", 1)
    done = driver.tool("list")
    assert done.stdout == f"no units in {driver.env['BREVONIX_NAMESPACE']}: its driver serves none\n"
    assert driver.tool("list", "--json").stdout == "[]\n"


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
    (("get", 0, "PX"), EXIT_USAGE, "'PX' is not a port (PA to PF, or 0 to 5)"),
    (("get", 16, "PA"), EXIT_USAGE, "bad unit number '16': 0 to 15"),
    (("set", 0, "PB=256"), EXIT_USAGE, "bad port value '256': 0 to 255"),
    (("set", 0, "PB"), EXIT_USAGE, "not of the form NAME=VALUE"),
    (("dir", 0, "PA=sideways"), EXIT_USAGE, "not a direction"),
    (("filter", 0, 6, 1), EXIT_USAGE, "bad filter interval code '6': 0 to 5,"),
    (("trigger", 0, "PA", "XOR", 1, 1), EXIT_USAGE,
     "bad trigger mode (NON, ALT, AND, OR) 'XOR': 0 to 3,"),
    (("wdt", 0, "start", 9), EXIT_USAGE, "bad cycle code '9': 0 to 5,"),
    (("wdt", 0, "start"), EXIT_USAGE, "start takes one CYCLE code 0 to 5 (0 stops"),
    (("dir", 0, "0x40"), EXIT_USAGE, "bad direction mask '0x40': 0 to 63,"),
    (("wdt", 0, "explode"), EXIT_USAGE, "wdt takes"),
    (("frobnicate",), EXIT_USAGE, "'frobnicate' is not a command; the commands are list, info"),
    (("watch", 0, "PA", "--count", "-1"), EXIT_USAGE, "bad --count '-1'"),
    (("watch", 0, "PA", "--idle-timeout", "soon"), EXIT_USAGE, "bad --idle-timeout 'soon'"),
    (("trigger", 0, "PA", "NON", 0, 0), EXIT_USAGE, "PA NON: a NON condition never hits"),
    (("watch", 0, "PB:0"), EXIT_USAGE, "PB NON: a NON condition never hits"),
    (("monitor", 0, "--filter", "6:1"), EXIT_USAGE, "bad filter interval code '6'"),
    (("record", 0, "--vcd", "/dev/null", "--filter", "1:256"), EXIT_USAGE,
     "bad filter count '256'"),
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
    started = time.monotonic()
    assert driver.tool("wdt", 0, "start", 5).returncode == 0
    status = driver.tool("wdt", 0, "status").stdout
    # Running until its cycle of 2016 ms runs out; asked later, on a busy machine, it may have
    # expired (the two calls' times only bound the cycle's start from below).
    if time.monotonic() - started < 2.016:
        assert status.startswith("running"), status
    else:
        assert status.startswith(("running", "stopped, timed out")), status
    assert driver.tool("wdt", 0, "reset").returncode == 0
    assert driver.tool("filter", 0, 2, 3).returncode == 0
    assert "filter: interval 2, count 3" in driver.control("show", 0)
    # `trigger` is left to its own tests: a condition is its opener's, and goes when it exits.
    assert "watchdog: cycle 5" in driver.control("show", 0)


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
    assert time.monotonic() - started >= 0.3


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


# One grammar for numbers: decimal, or hexadecimal with 0x; a leading zero is still decimal.
@pytest.mark.parametrize("value, written", [
    ("010", 0x0A), ("09", 0x09), ("0x0F", 0x0F), ("0X1f", 0x1F), ("255", 0xFF), ("0", 0),
    ("0xff", 0xFF), ("000000000000000000000012", 12),
])
def test_values_are_decimal_or_0x_hexadecimal(driver, value, written):
    done = driver.tool("set", 0, f"PB={value}")
    assert done.returncode == 0, done.stderr
    assert driver.tool("get", 0, "PB").stdout == f"PB=0x{written:02X}\n"


@pytest.mark.parametrize("words, message", [
    (("set", 0, "PB=0x"), "bad port value '0x'"),
    (("set", 0, "PB=-1"), "bad port value '-1'"),
    (("set", 0, "PB=+1"), "bad port value '+1'"),
    (("set", 0, "PB=0x100"), "bad port value '0x100'"),
    (("set", 0, "PB=1e2"), "bad port value '1e2'"),
    (("set", 0, "PB=0o7"), "bad port value '0o7'"),
    (("set", 0, "PB= 1"), "bad port value ' 1'"),
    (("set", 0, "PB=18446744073709551617"), "bad port value '18446744073709551617'"),
    (("get", "0x10", "PA"), "bad unit number '0x10'"),
    (("get", "-0", "PA"), "bad unit number '-0'"),
    (("dir", 0, "0x40"), "bad direction mask '0x40'"),
    (("filter", 0, 1, 256), "bad filter count '256'"),
    (("wdt", 0, "start", "08"), "bad cycle code '08'"),
    (("trigger", 0, "PA", 4, 1, 1), "bad trigger mode (NON, ALT, AND, OR) '4'"),
])
def test_numbers_out_of_grammar_or_range_are_refused_by_name(driver, words, message):
    driver.tool("set", 0, "PB=0x33")
    done = driver.tool(*words)
    assert done.returncode == EXIT_USAGE
    assert message in done.stderr and "decimal or hexadecimal with 0x" in done.stderr
    assert driver.tool("get", 0, "PB").stdout == "PB=0x33\n", "nothing written"


def test_a_leading_zero_unit_number_is_decimal(driver):
    done = driver.tool("get", "010", "PA")
    assert done.returncode == EXIT_UNIT_GONE
    assert "unit 10: BrvxCreate: error 2" in done.stderr


@pytest.mark.parametrize("words, shown", [
    (("input", 0, "PA", "010"), "0x0A"),
    (("input", "00", "PA", "0x5a"), "0x5A"),
    (("input", 0, "PA", "09"), "0x09"),
])
def test_the_driver_command_line_reads_numbers_alike(driver, words, shown):
    assert driver.control_run(*words).returncode == 0
    line = next(line for line in driver.control("show", 0).splitlines()
                if line.strip().startswith("PA"))
    assert shown in line


@pytest.mark.parametrize("words, message", [
    (("input", 0, "PA", 256), "bad pin value '256': 0 to 255"),
    (("input", 0, "PA", "-1"), "bad pin value '-1'"),
    (("input", 16, "PA", 1), "bad device number '16': 0 to 15"),
    (("plug", "0x1G"), "bad device number '0x1G'"),
    (("show", "-1"), "bad device number '-1'"),
    (("fault", 0, "status", "0x80", "0x1G"), "bad fault number '0x1G'"),
    (("fault", 0, "status", "0x80", "0400"), "status code must be 0 to 255"),  # 400, not 256
    (("fault", 0, "status", "0x80"), "fault takes: status OPCODE CODE | stall OPCODE MS | drop "
     "OPCODE command|data|status | twice OPCODE, each with an optional COUNT; or clear"),
])
def test_the_driver_command_line_refuses_alike(driver, words, message):
    done = driver.control_run(*words)
    assert done.returncode == EXIT_USAGE
    assert message in done.stderr


def test_a_failing_open_names_the_units_own_code(driver):
    driver.control("fault", 0, "status", "0x80", "032")  # the opening command answers 32
    done = driver.tool("get", 0, "PA")
    assert done.returncode == EXIT_UNIT_ERROR
    assert "unit 0: BrvxCreate: error 32 (" in done.stderr


def test_info_json_is_one_line(driver):
    done = driver.tool("info", 0, "--json")
    assert done.stdout.endswith("}\n") and done.stdout.count("\n") == 1


@pytest.fixture
def folder(tmp_path):
    """A folder of the test's files alone (the namespace is beside it)."""
    path = tmp_path / "files"
    path.mkdir()
    return path


# Every way a watch or a record can end: what it printed, its exit code, and the unit as it was.
def pa_state(driver, unit=0):
    """PA's direction and trigger condition, as the driver shows them: the words after the
    port, direction, latch, pins, accepted value and time-over value, without the connection's
    number where the driver names the connection a condition is of."""
    words = next(line for line in driver.control("show", unit).splitlines()
                 if line.strip().startswith("PA")).split()
    return words[1], " ".join(word for word in words[6:] if not word.startswith("#"))


@pytest.mark.parametrize("command", ["watch", "record"])
@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_watch_and_record_cleanly(driver, folder, command, ending):
    before = pa_state(driver)
    dump = folder / "pa.vcd"
    extra = ("--vcd", dump) if command == "record" else ()
    process = driver.start_watching(command, 0, "PA", *extra)
    assert pa_state(driver) == ("in", "ALT mask 0xFF data 0x00")
    process.send_signal(ending)
    out, err = process.communicate(timeout=10)
    assert process.returncode == 0, err
    assert pa_state(driver) == before, "direction and trigger put back"
    if command == "record":
        assert out == f"recorded 0 events to {dump}\n"
        assert dump.read_text().startswith("$date")
        assert [p.name for p in folder.iterdir()] == ["pa.vcd"], "no temporary file left"


@pytest.mark.parametrize("when", ["after an event", "while idle"])
def test_a_watch_whose_reader_goes_ends_and_restores(driver, when):
    before = pa_state(driver)
    process = driver.start_watching("watch", 0, "PA")
    if when == "after an event":
        drive(driver, ["0x01"])
        assert process.stdout.readline().split()[1:3] == ["#1", "PA"]
    process.stdout.close()  # as `| head -1` does once it has its line
    if when == "after an event":
        drive(driver, ["0x03"])  # this line finds no reader
    assert process.wait(timeout=10) == 0
    assert process.stderr.read() == ""
    assert pa_state(driver) == before


def test_watch_piped_into_head_restores_the_unit(driver):
    before = pa_state(driver)
    env = driver.env
    pipeline = subprocess.Popen(
        [f"{BIN_DIR}/brevonix watch 0 PA --banner | head -1;"
         " echo status ${PIPESTATUS[0]}"],
        shell=True, executable="/bin/bash", env=env, stdout=subprocess.PIPE, text=True)
    out, _ = pipeline.communicate(timeout=20)
    assert out.startswith("ready: watching unit 0: PA ALT mask 0xFF data 0x00")
    assert out.endswith("status 0\n")
    assert pa_state(driver) == before


@pytest.mark.parametrize("command", ["watch", "record"])
def test_a_dead_driver_ends_watch_and_record_with_exit_3(driver, tmp_path, command):
    extra = ("--vcd", tmp_path / "pa.vcd") if command == "record" else ()
    # A call's time limit far beyond the wait below: the closed connection alone must end it.
    process = subprocess.Popen([BIN_DIR / "brevonix", command, "0", "PA", *map(str, extra),
                                "--banner"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True,
                               env=dict(driver.env, BREVONIX_TRANSFER_TIMEOUT_MS="120000"))
    assert process.stdout.readline().startswith("ready: ")
    driver.kill()
    _, err = process.communicate(timeout=60)
    assert process.returncode == EXIT_UNIT_GONE
    # The connection's end tells the library at once: the unit is reported removed.
    assert "unit 0 was pulled out or its driver stopped" in err


def test_the_banner_comes_once_the_trigger_is_set(driver):
    process = driver.start_watching("watch", 0, "PA:AND:0x0F:0x05", "PB", "--count", 1,
                                    "--format", "{port}={data}")
    assert "AND mask 0x0F data 0x05" in driver.control("show", 0)
    driver.control("input", 0, "PB", "0x01")  # at once: no wait beyond the banner
    out, _ = process.communicate(timeout=10)
    assert out == "PB=0x01\n"


@pytest.mark.parametrize("words, watching", [
    ((), "unit 0: PA ALT mask 0xFF data 0x00"),
    (("PB:OR:0x0F:0x01", "--filter", "2"), "unit 0: PA ALT mask 0xFF data 0x00, PB OR mask 0x0F "
                                           "data 0x01, filter 2:1"),
])
def test_the_json_banner_is_json(driver, words, watching):
    process = driver.start_tool("watch", 0, "PA", *words, "--banner", "--json", "--idle-timeout",
                                "0.2")
    out, _ = process.communicate(timeout=10)
    assert json.loads(out.splitlines()[0]) == {"ready": True, "watching": watching}


# record: every write checked, and an existing file untouched until a recording replaces it.
def test_record_to_a_full_device_fails_and_says_so(driver):
    before = pa_state(driver)
    done = driver.tool("record", 0, "PA", "--vcd", "/dev/full", "--count", 2)
    assert done.returncode == EXIT_UNIT_ERROR
    assert "cannot write '/dev/full': No space left on device" in done.stderr
    assert "recorded" not in done.stdout
    assert pa_state(driver) == before


def test_record_of_an_absent_unit_leaves_an_existing_file_alone(driver, folder):
    existing = folder / "keep.vcd"
    existing.write_text("an earlier recording\n")
    done = driver.tool("record", 7, "PA", "--vcd", existing, "--count", 1)
    assert done.returncode == EXIT_UNIT_GONE
    assert existing.read_text() == "an earlier recording\n"
    assert [p.name for p in folder.iterdir()] == ["keep.vcd"]


def test_record_replaces_an_existing_file_only_when_done(driver, folder):
    existing = folder / "pa.vcd"
    existing.write_text("an earlier recording\n")
    existing.chmod(0o640)
    process = driver.start_watching("record", 0, "PA", "--vcd", existing, "--count", 1)
    assert existing.read_text() == "an earlier recording\n", "untouched while recording"
    drive(driver, ["0x01"])
    assert process.wait(timeout=10) == 0
    assert existing.read_text().startswith("$date")
    assert existing.stat().st_mode & 0o777 == 0o640
    assert [p.name for p in folder.iterdir()] == ["pa.vcd"]


# Starting: a namespace the platform refuses, a library that is not there.
@pytest.mark.parametrize("make, reason", [
    (lambda path: path.mkdir(mode=0o777) or path.chmod(0o777), "Operation not permitted"),
    (lambda path: path.write_text(""), "Not a directory"),
])
@pytest.mark.parametrize("words", [("get", 0, "PA"), ("list",)])
def test_a_refused_namespace_is_said_with_its_reason(driver, tmp_path, make, reason, words):
    namespace = tmp_path / "refused"
    make(namespace)
    done = driver.tool(*words, env=dict(driver.env, BREVONIX_NAMESPACE=str(namespace)))
    assert done.returncode == EXIT_CANNOT_START
    assert f"brevonix: the namespace directory ('{namespace}') cannot be used: {reason}" in (
        done.stderr)


def test_a_missing_library_is_said_with_the_tools_own_code(driver, folder):
    """The tool in a folder of its own whose run path leads nowhere, beside the platform library
    alone: libbrevonix.so.1 is nowhere to be found."""
    tool = BIN_DIR / "brevonix"
    runpath = re.search(r"runpath: \[([^\]]+)\]", subprocess.run(
        ["readelf", "-d", tool], capture_output=True, text=True, check=True).stdout).group(1)
    binary = tool.read_bytes()
    assert runpath.encode() + b"\0" in binary
    copy = folder / "brevonix"
    copy.write_bytes(binary.replace(runpath.encode() + b"\0", b"/" + b"n" * (len(runpath) - 1) + b"\0"))
    copy.chmod(0o755)
    shutil.copy(Path(runpath.split(":")[0]) / "libbrevonix-platform.so.1", folder)
    env = dict(driver.env, LD_LIBRARY_PATH=str(folder))
    done = subprocess.run([copy, "get", "0", "PA"], env=env, capture_output=True, text=True,
                          timeout=20)
    assert done.returncode == EXIT_CANNOT_START
    assert done.stderr.startswith("brevonix: cannot load the device library: libbrevonix.so.1: ")
    assert subprocess.run([copy, "--version"], env=env, capture_output=True).returncode == 0
