"""The gateway (polled by a Modbus client), `brevonix watch` and a Python events() loop on one
unit at the same time: each sees every hit, in order, and none reports a loss."""
import signal
import subprocess
import time

from pymodbus.client import ModbusTcpClient

from conftest import Lines, drive
from suite_support import BIN

UNIT0 = 1  # the gateway's unit identifier of device 0
VALUES = [0x01, 0x81, 0x80, 0xFF, 0x00, 0x5A, 0xA5, 0x3C]


def hit_counter_and_data(client):
    """PA's hit count and its data byte at the last hit, as the gateway counts them."""
    response = client.read_input_registers(30, 12, slave=UNIT0)
    assert not response.isError(), response
    return response.registers[0], response.registers[6]


def wait_for_condition(simulated_units, watch, mode="ALT"):
    """watch has opened the unit and set its trigger once the unit shows the condition."""
    deadline = time.monotonic() + 30
    while mode not in next(line for line in simulated_units.show(0).splitlines()
                           if line.strip().startswith("PA")):
        assert watch.poll() is None, watch.stderr.read()
        assert time.monotonic() < deadline, "watch did not set its trigger"
        time.sleep(0.02)


def test_gateway_watch_and_python_each_see_every_hit(simulated_units, gateway_port, openers):
    client = ModbusTcpClient("127.0.0.1", port=gateway_port, timeout=10)
    assert client.connect()
    watch = None
    try:
        assert not client.write_register(6, 0x01, slave=UNIT0).isError()  # PA an input
        assert hit_counter_and_data(client) == (0, 0)
        python = openers(0, len(VALUES))
        # Without --count: on its way out watch puts PA's condition back, and setting a condition
        # clears the port's unfetched hits on every connection, the gateway's included.
        watch = subprocess.Popen([BIN / "brevonix", "watch", "0", "PA"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_condition(simulated_units, watch)

        seen_by_gateway = []
        for value in VALUES:
            drive(simulated_units, [value])
            deadline = time.monotonic() + 30
            while True:  # the master polls as SCADA would, until the hit is counted
                count, data = hit_counter_and_data(client)
                if count == len(seen_by_gateway) + 1:
                    break
                assert count == len(seen_by_gateway), f"{count} hits counted for {value:#x}"
                assert time.monotonic() < deadline, f"the gateway missed {value:#x}"
                time.sleep(0.01)
            seen_by_gateway.append(data)
            response = client.read_input_registers(0, 1, slave=UNIT0)
            assert response.registers == [value], "PA reads the new value at once"

        hits, sequence, lost = python.results()
        assert hits == [(0, value) for value in VALUES]
        assert sequence == list(range(1, len(VALUES) + 1)) and lost == 0

        printed = Lines(watch)
        lines = [printed.next() for _ in VALUES]
        watch.send_signal(signal.SIGINT)
        lines = [line.split() for line in lines + printed.rest()]
        assert watch.wait(timeout=20) == 0, watch.stderr.read()
        assert not [line for line in lines if line[0] == "lost"], lines
        assert [(line[1], line[2], line[3]) for line in lines] == [
            (f"#{n}", "PA", f"0x{value:02X}") for n, value in enumerate(VALUES, 1)]

        assert seen_by_gateway == VALUES
    finally:
        client.close()
        if watch and watch.poll() is None:
            watch.kill()
            watch.wait()
