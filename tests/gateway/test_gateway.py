"""Every function code of the map, the exceptions, events, unplugging and sharing a unit."""
import socket
import struct
import subprocess
import time

import pytest

import brevonix
from conftest import Gateway

# Modbus exception codes.
ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, DEVICE_FAILURE = 1, 2, 3, 4
PATH_UNAVAILABLE, TARGET_NO_RESPONSE = 10, 11
UNIT0 = 1  # unit identifier of device 0


def ok(response):
    assert not response.isError(), response
    return response


def text_of(registers):
    return b"".join(struct.pack(">H", r) for r in registers).decode().rstrip(" \0")


def test_every_function_code_on_the_map(gateway, simulated_units):
    client = gateway.client()
    # Holding registers (3, 6, 16): ports, directions, watchdog, time-over values, filter, triggers.
    ok(client.write_register(6, 0x01, slave=UNIT0))                  # PA in
    ok(client.write_registers(1, [0x5A, 0x81], slave=UNIT0))          # PB, PC
    ok(client.write_registers(9, [0, 0xF0], slave=UNIT0))             # time-over PA, PB
    ok(client.write_registers(15, [2, 3], slave=UNIT0))               # filter 2:3
    ok(client.write_registers(17, [1, 0xFF, 0], slave=UNIT0))         # PA: ALT on every bit
    ok(client.write_register(7, 3, slave=UNIT0))                      # watchdog cycle 3
    ok(client.write_register(8, 1, slave=UNIT0))                      # watchdog reset
    held = ok(client.read_holding_registers(0, 35, slave=UNIT0)).registers
    assert held[1:3] == [0x5A, 0x81] and held[6] == 0x01 and held[7] == 3 and held[8] == 0
    assert held[9:11] == [0, 0xF0] and held[15:17] == [2, 3] and held[17:20] == [1, 0xFF, 0]
    shown = simulated_units.show(0)
    assert "filter: interval 2, count 3" in shown and "ALT mask 0xFF data 0x00" in shown
    assert "watchdog: cycle 3" in shown

    # Coils (1, 5, 15): the bits of the output latches.
    ok(client.write_coil(8, False, slave=UNIT0))                      # PB0
    ok(client.write_coils(16, [True] * 8, slave=UNIT0))               # PC = 0xFF
    assert ok(client.read_coils(8, 16, slave=UNIT0)).bits == \
        [bool(0x5A & (1 << b)) for b in range(8)] + [True] * 8
    with brevonix.open(0) as local:                                   # read back by the library
        assert local.read_port("PB") == 0x5A and local.read_port("PC") == 0xFF

    # Discrete inputs (2) and input registers (4).
    simulated_units.drive_input(0, "PA", 0x3C)  # read live: the filter is off
    assert ok(client.read_discrete_inputs(0, 8, slave=UNIT0)).bits == \
        [bool(0x3C & (1 << b)) for b in range(8)]
    inputs = ok(client.read_input_registers(0, 42, slave=UNIT0)).registers
    assert inputs[0] == 0x3C and inputs[1] == 0x5A
    assert inputs[6] & 1  # the watchdog runs
    assert inputs[7] == 1 and inputs[8] == 0  # unit type, switch value (device 0)
    assert (text_of(inputs[9:13]), text_of(inputs[13:21]), text_of(inputs[21:23])) == \
        ("BREVONIX", "SIM-DIO6X8", "1.00")
    assert inputs[23] << 16 | inputs[24] == 1 << 20
    client.close()


def raw_request(port, frame: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(frame)
        return connection.recv(260)


def mbap(unit_id: int, pdu: bytes, transaction=7) -> bytes:
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit_id) + pdu


@pytest.mark.units(0, 1)
@pytest.mark.parametrize("name, unit_id, pdu, exception", [
    ("unsupported function", UNIT0, b"\x07", ILLEGAL_FUNCTION),
    ("address beyond the map", UNIT0, struct.pack(">BHH", 3, 30, 10), ILLEGAL_ADDRESS),
    ("coil beyond the pins", UNIT0, struct.pack(">BHH", 1, 40, 9), ILLEGAL_ADDRESS),
    ("no registers asked for", UNIT0, struct.pack(">BHH", 4, 0, 0), ILLEGAL_VALUE),
    ("more than a request may read", UNIT0, struct.pack(">BHH", 3, 0, 126), ILLEGAL_VALUE),
    ("a port byte over 255", UNIT0, struct.pack(">BHH", 6, 1, 256), ILLEGAL_VALUE),
    ("a cycle code over 5", UNIT0, struct.pack(">BHH", 6, 7, 6), ILLEGAL_VALUE),
    ("a coil value that is neither", UNIT0, struct.pack(">BHH", 5, 8, 0x1234), ILLEGAL_VALUE),
    ("writing an input port", UNIT0, struct.pack(">BHH", 6, 0, 1), DEVICE_FAILURE),
    ("no such unit identifier", 17, struct.pack(">BHH", 3, 0, 1), PATH_UNAVAILABLE),
    ("a unit that is not there", 6, struct.pack(">BHH", 3, 0, 1), TARGET_NO_RESPONSE),
])
def test_each_exception(gateway, name, unit_id, pdu, exception):
    with brevonix.open(0) as local:
        local.directions = 0x01  # PA is an input
    reply = raw_request(gateway.port, mbap(unit_id, pdu))
    transaction, protocol, length, replied_unit, function, code = struct.unpack(">HHHBBB", reply)
    assert (transaction, replied_unit) == (7, unit_id)
    assert function == pdu[0] | 0x80 and code == exception, name


def drive_counted(client, simulated_units, unit, device, port, values):
    """Drives each value once the gateway has counted the last (one hit each, however slowly
    it runs)."""
    start = ok(client.read_input_registers(30 + port, 1, slave=unit)).registers[0]
    for counted, value in enumerate(values, start + 1):
        simulated_units.drive_input(device, port, value)
        deadline = time.monotonic() + 30
        while ok(client.read_input_registers(30 + port, 1, slave=unit)).registers[0] < counted:
            assert time.monotonic() < deadline, f"the hit of {value:#x} was not counted"
            time.sleep(0.01)


def test_trigger_hit_counters_count_every_hit(gateway, simulated_units):
    client = gateway.client()
    ok(client.write_register(6, 0x02, slave=UNIT0))                  # PB in, read live
    ok(client.write_registers(20, [1, 0xFF, 0], slave=UNIT0))        # PB: ALT
    drive_counted(client, simulated_units, UNIT0, 0, 1, (0x01, 0x02, 0x04, 0x08))
    counts = ok(client.read_input_registers(30, 12, slave=UNIT0)).registers
    assert counts[1] == 4 and counts[7] == 0x08 and counts[0] == 0
    client.close()


@pytest.mark.units(0, 3)
def test_an_unplug_and_plug_in_the_middle_of_a_session(gateway, simulated_units):
    client = gateway.client()
    unit3 = 4
    ok(client.write_register(2, 0x77, slave=unit3))
    simulated_units.unplug(3)
    gone = client.read_holding_registers(2, 1, slave=unit3)
    assert gone.isError() and gone.exception_code == TARGET_NO_RESPONSE
    simulated_units.plug(3)
    assert ok(client.read_holding_registers(2, 1, slave=unit3)).registers == [0]  # a fresh unit
    ok(client.write_register(2, 0x78, slave=unit3))
    assert ok(client.read_holding_registers(2, 1, slave=unit3)).registers == [0x78]
    assert ok(client.read_holding_registers(2, 1, slave=UNIT0)).isError() is False
    client.close()


def test_two_clients_and_a_local_program_never_interleave(gateway, simulated_units):
    import threading
    failures = []

    def poll_gateway():
        client = gateway.client()
        for _ in range(100):
            response = client.read_input_registers(0, 6, slave=UNIT0)
            if response.isError():
                failures.append(response)
        client.close()

    def local_program():
        with brevonix.open(0) as unit:
            for _ in range(100):
                unit.read_port("PA")

    workers = [threading.Thread(target=poll_gateway), threading.Thread(target=poll_gateway)]
    for worker in workers:
        worker.start()
    # The local program in a process of its own, as another application would be.
    local = subprocess.Popen(["/usr/bin/python3", "-c", "import brevonix\n"
                              "with brevonix.open(0) as u:\n"
                              "    [u.read_port('PA') for _ in range(200)]"])
    for worker in workers:
        worker.join()
    assert local.wait(timeout=60) == 0
    assert failures == []
    stats = simulated_units.control("stats", 0).split()
    assert stats[stats.index("interleavings") + 1] == "0"
    assert int(stats[stats.index("exchanges") + 1]) >= 200 + 200


def test_mbpoll_reads_and_writes(gateway, simulated_units):
    def mbpoll(*options, values=()):
        done = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(gateway.port), "-a", "1", "-1",
                               *map(str, options), "127.0.0.1", *map(str, values)],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    # mbpoll counts references from 1: reference 2 is holding register 1, PB.
    mbpoll("-t", "4", "-r", "2", values=["0x42"])
    assert "[2]: \t66" in mbpoll("-t", "4", "-r", "2", "-c", "1")
    with brevonix.open(0) as local:
        assert local.read_port("PB") == 0x42
        local.directions = 0x01
        simulated_units.drive_input(0, "PA", 0x11)
        assert "[1]: \t17" in mbpoll("-t", "3", "-r", "1", "-c", "1")  # input register 0, PA


@pytest.mark.parametrize("options, writes_allowed, admitted", [
    (("--read-only",), False, True),
    (("--allow", "10.0.0.0/8"), True, False),
    (("--allow", "127.0.0.0/8", "::1"), True, True),
])
def test_read_only_and_allowed_ranges(simulated_units, options, writes_allowed, admitted):
    served = Gateway(*options)
    try:
        try:
            reply = raw_request(served.port, mbap(UNIT0, struct.pack(">BHH", 6, 1, 5)))
        except ConnectionResetError:
            reply = b""
        if not admitted:
            assert reply == b""  # closed at once, unanswered
            assert "refused 127.0.0.1: not in --allow" in served.stop()
            return
        function, code = reply[7], reply[8] if len(reply) > 8 else None
        if writes_allowed:
            assert function == 6
        else:
            assert (function, code) == (0x86, ILLEGAL_FUNCTION)
    finally:
        served.stop()


def hits_in_32_bits(registers):
    return [registers[2 * port] << 16 | registers[2 * port + 1] for port in range(6)]


def count_hits_on_pb(client, simulated_units, unit, device, values):
    ok(client.write_register(6, 0x02, slave=unit))                   # PB in
    ok(client.write_registers(15, [1, 1], slave=unit))               # filter 1:1
    ok(client.write_registers(20, [1, 0xFF, 0], slave=unit))         # PB: ALT
    drive_counted(client, simulated_units, unit, device, 1, values)


@pytest.mark.units(0, 3)
def test_a_replugged_unit_is_a_new_unit(gateway, simulated_units):
    client = gateway.client()
    unit3 = 4
    count_hits_on_pb(client, simulated_units, unit3, 3, (0x01, 0x02))
    assert ok(client.read_input_registers(30, 24, slave=unit3)).registers[1] == 2
    simulated_units.unplug(3)
    # Absent: exception 11 for every request, however many and whichever function.
    for _ in range(3):
        for response in (client.read_holding_registers(15, 5, slave=unit3),
                         client.read_input_registers(30, 6, slave=unit3),
                         client.write_register(0, 1, slave=unit3),
                         client.read_coils(0, 8, slave=unit3)):
            assert response.isError() and response.exception_code == TARGET_NO_RESPONSE
    simulated_units.plug(3)
    # Nothing of the old unit: the filter, trigger and watchdog registers and every hit counter.
    assert ok(client.read_holding_registers(7, 29, slave=unit3)).registers == [0] * 29
    counters = ok(client.read_input_registers(30, 24, slave=unit3)).registers
    assert counters == [0] * 24
    client.close()


@pytest.mark.units(0, 3)
def test_a_unit_replugged_between_two_requests_is_a_new_unit_too(gateway, simulated_units):
    client = gateway.client()
    unit3 = 4
    ok(client.write_registers(15, [2, 3, 1, 0xFF, 0], slave=unit3))
    simulated_units.unplug(3)
    simulated_units.plug(3)
    # The first request finds the old unit gone; the next one has the new unit, with nothing kept.
    first = client.read_holding_registers(15, 5, slave=unit3)
    assert first.isError() and first.exception_code == TARGET_NO_RESPONSE
    assert ok(client.read_holding_registers(15, 5, slave=unit3)).registers == [0] * 5
    client.close()


@pytest.mark.parametrize("name, write", [
    ("FC 16 over PA (output) and PB (input)", lambda c: c.write_registers(0, [0x11, 0x22], slave=UNIT0)),
    ("FC 15 over PA0 to PB7", lambda c: c.write_coils(0, [True] * 16, slave=UNIT0)),
    ("FC 16 with a bad trigger mode after good values",
     lambda c: c.write_registers(9, [0x33, 0, 0, 0, 0, 0, 1, 1, 9], slave=UNIT0)),
])
def test_a_write_of_several_items_is_checked_in_full_first(gateway, name, write):
    with brevonix.open(0) as local:
        local.directions = 0x02  # PB is an input
        local.write_port("PA", 0x00)
    client = gateway.client()
    response = write(client)
    assert response.isError() and response.exception_code in (ILLEGAL_VALUE, DEVICE_FAILURE), name
    assert ok(client.read_holding_registers(0, 1, slave=UNIT0)).registers == [0], name
    assert ok(client.read_holding_registers(9, 9, slave=UNIT0)).registers == [0] * 9, name
    client.close()


def test_device_identification_and_server_id(gateway):
    from pymodbus.mei_message import ReadDeviceInformationRequest
    from pymodbus.other_message import ReportSlaveIdRequest
    client = gateway.client()
    version = "brevonix-modbusd " + gateway_version()
    basic = ok(client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=UNIT0)))
    assert basic.information == {0: b"BREVONIX", 1: b"SIM-DIO6X8", 2: b"1.00"}
    assert basic.conformity == 0x82
    regular = ok(client.execute(ReadDeviceInformationRequest(read_code=2, object_id=0, unit=UNIT0)))
    assert regular.information[6] == version.encode() and len(regular.information) == 4
    one = ok(client.execute(ReadDeviceInformationRequest(read_code=4, object_id=2, unit=UNIT0)))
    assert one.information == {2: b"1.00"}
    missing = client.execute(ReadDeviceInformationRequest(read_code=4, object_id=3, unit=UNIT0))
    assert missing.isError() and missing.exception_code == ILLEGAL_ADDRESS
    # Server id: the unit identifier, run indicator on, then the identification as text.
    server = ok(client.execute(ReportSlaveIdRequest(unit=UNIT0))).identifier
    assert server[:2] == bytes([UNIT0, 0xFF])
    assert server[2:].decode() == "BREVONIX SIM-DIO6X8 1.00 via " + version
    absent = client.execute(ReportSlaveIdRequest(unit=5))
    assert absent.isError() and absent.exception_code == TARGET_NO_RESPONSE
    client.close()


def gateway_version() -> str:
    from suite_support import BIN
    done = subprocess.run([BIN / "brevonix-modbusd", "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.startswith("brevonix-modbusd 1."), done
    return done.stdout.split()[-1]


def test_diagnostics_echo_count_and_clear(gateway):
    from pymodbus import diag_message as diag
    client = gateway.client()
    echo = ok(client.execute(diag.ReturnQueryDataRequest([0x1234, 0xBEEF], unit=UNIT0)))
    assert list(echo.message) == [0x1234, 0xBEEF]
    absent = ok(client.execute(diag.ReturnQueryDataRequest([0x0102], unit=5)))  # the gateway's
    assert list(absent.message) == [0x0102]
    ok(client.execute(diag.ClearCountersRequest(unit=UNIT0)))
    client.read_holding_registers(0, 1, slave=UNIT0)
    client.read_holding_registers(100, 1, slave=UNIT0)  # exception 2
    client.read_holding_registers(0, 1, slave=30)       # exception 10

    def count(request):
        return ok(client.execute(request(unit=UNIT0))).message[0]
    # Counted since the clear: three reads, and each reading request up to itself.
    assert count(diag.ReturnBusMessageCountRequest) == 4
    assert count(diag.ReturnBusExceptionErrorCountRequest) == 2
    assert count(diag.ReturnSlaveMessageCountRequest) == 6
    assert count(diag.ReturnBusCommunicationErrorCountRequest) == 0
    ok(client.execute(diag.ClearCountersRequest(unit=UNIT0)))
    assert count(diag.ReturnBusMessageCountRequest) == 1
    unknown = client.execute(diag.RestartCommunicationsOptionRequest(unit=UNIT0))
    assert unknown.isError() and unknown.exception_code == ILLEGAL_FUNCTION
    client.close()


def test_32_bit_hit_counts_count_on_until_cleared(gateway, simulated_units):
    client = gateway.client()
    count_hits_on_pb(client, simulated_units, UNIT0, 0, (0x01, 0x02, 0x04))
    assert hits_in_32_bits(ok(client.read_input_registers(42, 12, slave=UNIT0)).registers) == \
        [0, 3, 0, 0, 0, 0]
    ok(client.write_register(35, 0x02, slave=UNIT0))                 # clear PB's count
    assert ok(client.read_holding_registers(35, 1, slave=UNIT0)).registers == [0]
    drive_counted(client, simulated_units, UNIT0, 0, 1, (0x08,))
    registers = ok(client.read_input_registers(30, 24, slave=UNIT0)).registers
    assert registers[1] == 4                                         # the 16-bit count goes on
    assert hits_in_32_bits(registers[12:]) == [0, 1, 0, 0, 0, 0]
    client.close()
    # As a master reads them: mbpoll's 32-bit integers, high word first, from reference 43.
    done = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(gateway.port), "-a", "1", "-1", "-t",
                           "3:int", "-B", "-r", "43", "-c", "2", "127.0.0.1"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[43]: \t0" in done.stdout and "[45]: \t1" in done.stdout


def test_hits_merged_before_the_gateway_fetched_them_are_counted_lost(gateway, simulated_units):
    """The gateway's status query held at the unit while PB changes three more times: the unit
    keeps the latest byte and counts the three it overwrote, which input registers 54-55 show."""
    client = gateway.client()
    ok(client.write_register(6, 0x02, slave=UNIT0))                  # PB in, read live
    ok(client.write_registers(20, [1, 0xFF, 0], slave=UNIT0))        # PB: ALT
    # Held well inside the library's 5 s transfer limit, so that the connection stays.
    simulated_units.control("fault", 0, "stall", "0x97", 3000, 1)
    simulated_units.drive_input(0, 1, 0x01)
    deadline = time.monotonic() + 30
    while not any(line.split()[5] != "-" for line in
                  simulated_units.control("openers", 0).splitlines()
                  if line.startswith("opener ")):
        assert time.monotonic() < deadline, "the gateway never asked"
        time.sleep(0.01)
    for value in (0x02, 0x03, 0x04):                                 # while it waits
        simulated_units.drive_input(0, 1, value)
    simulated_units.wait_fetched(0)  # the stall is over before a request waits on it
    deadline = time.monotonic() + 30

    def hits_and_lost():
        registers = ok(client.read_input_registers(30, 26, slave=UNIT0)).registers
        return registers[1], registers[24] << 16 | registers[25], registers[7]
    while sum(hits_and_lost()[:2]) < 4:
        assert time.monotonic() < deadline, f"(hits, lost, data) {hits_and_lost()}"
        time.sleep(0.01)
    hits, lost, data = hits_and_lost()
    assert hits + lost == 4 and lost >= 1 and data == 0x04, (hits, lost, data)
    client.close()


SAFE_AFTER_S = 10


def test_outputs_go_to_their_safe_values_when_no_client_writes(simulated_units):
    # Values in the programs' grammar: a leading zero is no octal. The time is long enough that
    # each read below comes well within it of the last write, however busy the machine.
    served = Gateway("--safe-after", SAFE_AFTER_S, "--safe-output", "PC=0xA5", "pd=010")
    try:
        client = served.client()
        ok(client.write_register(6, 0x02, slave=UNIT0))               # PB in
        first = time.monotonic()
        ok(client.write_registers(0, [0x11], slave=UNIT0))
        ok(client.write_registers(2, [0x22], slave=UNIT0))
        written = time.monotonic()  # without a restart the safe values would come before + S
        time.sleep(SAFE_AFTER_S * 0.4)
        assert ok(client.read_holding_registers(0, 3, slave=UNIT0)).registers[::2] == [0x11, 0x22]
        assert time.monotonic() - first < SAFE_AFTER_S, "read too late to tell"
        second = time.monotonic()
        ok(client.write_registers(0, [0x12], slave=UNIT0))            # writing restarts the time
        time.sleep(max(0.0, written + SAFE_AFTER_S + 0.5 - time.monotonic()))
        assert ok(client.read_holding_registers(0, 1, slave=UNIT0)).registers == [0x12]
        assert time.monotonic() - second < SAFE_AFTER_S, "read too late to tell"
        deadline = time.monotonic() + SAFE_AFTER_S + 30               # reading does not
        while ok(client.read_holding_registers(0, 1, slave=UNIT0)).registers == [0x12]:
            assert time.monotonic() < deadline, "the safe values never came"
            time.sleep(0.1)
        assert time.monotonic() - second >= SAFE_AFTER_S, "safe values before their time"
        with brevonix.open(0) as local:
            assert (local.read_port("PA"), local.read_port("PC")) == (0x00, 0xA5)
            assert local.read_port("PD") == 10
            assert local.directions == 0x02                          # and inputs stay inputs
        client.close()
    finally:
        out = served.stop()
    assert "outputs set to their safe values" in out


def test_log_levels_trace_and_timestamps(simulated_units):
    import os
    import re
    traced = Gateway("--log-level", "debug")
    raw_request(traced.port, mbap(UNIT0, struct.pack(">BHH", 3, 1, 2)))
    out = traced.stop()
    assert re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} request 127\.0\.0\.1 unit 1 "
                     r"function 3 address 1 count 2 done \d+ us$", out, re.M), out
    quiet = Gateway("--log-level", "error", journal=True)
    raw_request(quiet.port, mbap(UNIT0, struct.pack(">BHH", 3, 1, 2)))
    assert quiet.stop() == ""
    journal = Gateway(journal=True)
    out = journal.stop()
    assert out.startswith("<6>serving units"), out
    # A stream inherited from elsewhere is not the journal's: the time, not a priority.
    elsewhere = Gateway(env=dict(os.environ, JOURNAL_STREAM="8:1234"))
    assert re.match(r"\d{4}-\d\d-\d\d ", elsewhere.stop())


@pytest.mark.parametrize("arguments, message", [
    (["--idle-timeout", "0"], "--idle-timeout"),
    (["--max-clients", "0"], "--max-clients"),
    (["--bogus"], "--bogus"),
    (["--listen", "127.0.0.1:99999"], "port 1-65535"),
    (["--listen", "127.0.0.1"], "ADDRESS:PORT"),
    (["--allow", "10.0.0.0/33"], "address range"),
    (["--admit-user", "no-such-user-here"], "a user"),
    (["--safe-output", "PG=1"], "PORT=VALUE"),
    (["--log-level", "loud"], "--log-level"),
])
def test_bad_arguments_exit_2_with_a_message(arguments, message):
    from suite_support import BIN
    done = subprocess.run([BIN / "brevonix-modbusd", *arguments], capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 2, (arguments, done.stderr)
    assert message in done.stderr, done.stderr
