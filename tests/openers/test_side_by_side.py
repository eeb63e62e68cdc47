"""The gateway (polled by a Modbus master), a Python events() loop and, one after another,
`brevonix watch`, `record` and `monitor` on one unit's port: trigger conditions belong to the
program that set them, so the gateway's and the loop's keep delivering every hit, in order and
without loss, while the tools start, run and end."""
import os
import shutil
import signal
import subprocess
import time

from pymodbus.client import ModbusTcpClient

import brevonix
from conftest import drive
from suite_support import BIN

UNIT0 = 1  # the gateway's unit identifier of device 0
VALUES = [0x01, 0x81, 0x80, 0xFF]  # driven for each tool: two while it runs, two after it ends


def hit_counter_and_data(client):
    """PA's hit count and its data byte at the last hit, as the gateway counts them."""
    response = client.read_input_registers(30, 12, slave=UNIT0)
    assert not response.isError(), response
    return response.registers[0], response.registers[6]


def openers_of_unit0():
    return len(brevonix.units()[0].openers)


def wait_until(condition, what):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


class Banner:
    """watch or record, started with --banner and ended with SIGINT."""

    def __init__(self, *words):
        self.process = subprocess.Popen([BIN / "brevonix", *map(str, words), "--banner"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().startswith("ready: ")

    def kill(self):
        self.process.kill()
        self.process.wait()

    def end(self):
        self.process.send_signal(signal.SIGINT)
        _, err = self.process.communicate(timeout=20)
        assert self.process.returncode == 0, err


class Monitor:
    """brevonix monitor in a tmux pane, ended as a closed terminal ends it (SIGHUP)."""

    def __init__(self, folder):
        self.socket = folder / "tmux.sock"
        before = openers_of_unit0()
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-x", "100", "-y", "30",
                        "-e", f"BREVONIX_NAMESPACE={os.environ['BREVONIX_NAMESPACE']}",
                        "-e", "TERM=xterm", f"exec {BIN / 'brevonix'} monitor 0"], check=True)
        self.others = before
        wait_until(lambda: openers_of_unit0() == before + 1, "the monitor did not open unit 0")

    def kill(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)

    def end(self):
        self.kill()
        wait_until(lambda: openers_of_unit0() == self.others, "the monitor did not end")


def test_the_gateway_and_a_python_loop_keep_every_hit_across_the_tools(
        simulated_units, gateway_port, openers, tmp_path):
    tools = [lambda: Banner("watch", 0, "PA"),
             lambda: Banner("record", 0, "PA", "--vcd", tmp_path / "pa.vcd")]
    if shutil.which("tmux"):  # scripts/setup installs it
        tools.append(lambda: Monitor(tmp_path))
    client = ModbusTcpClient("127.0.0.1", port=gateway_port, timeout=10)
    assert client.connect()
    seen_by_gateway = []
    running = []

    def drive_and_count(values):
        for value in values:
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

    try:
        assert not client.write_register(6, 0x01, slave=UNIT0).isError()  # PA an input
        assert not client.write_registers(17, [1, 0xFF, 0], slave=UNIT0).isError()  # PA: ALT
        python = openers(0, len(VALUES) * len(tools))
        for start in tools:
            running.append(start())
            drive_and_count(VALUES[:2])
            running.pop().end()
            drive_and_count(VALUES[2:])
        assert seen_by_gateway == VALUES * len(tools)
        assert client.read_holding_registers(17, 3, slave=UNIT0).registers == [1, 0xFF, 0]
        hits, sequence, lost = python.results()
        assert hits == [(0, value) for value in VALUES * len(tools)]
        assert sequence == list(range(1, len(hits) + 1)) and lost == 0
    finally:
        client.close()
        for tool in running:  # a tool a failing step left running
            tool.kill()
