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


def test_trigger_hit_counters_count_every_hit(gateway, simulated_units):
    client = gateway.client()
    ok(client.write_register(6, 0x02, slave=UNIT0))                  # PB in, read live
    ok(client.write_registers(20, [1, 0xFF, 0], slave=UNIT0))        # PB: ALT
    for value in (0x01, 0x02, 0x04, 0x08):
        simulated_units.drive_input(0, "PB", value)
        time.sleep(0.08)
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
