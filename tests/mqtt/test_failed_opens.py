"""A unit that refuses its opening command is absent for as long as it refuses, whatever failed
before in the bridge, and present once it opens."""
import pytest

from conftest import PREFIX, Client, wait_until
from test_bridge import command

OP_OPEN = 0x80


@pytest.mark.units(0, 1)
@pytest.mark.parametrize("served", [
    "0,1",    # unit 0 is the bridge's first open
    "5,0,1",  # after a failed open of unit 5, which is not plugged in
])
def test_a_unit_refusing_its_opening_is_absent_until_it_opens(units, broker, start_bridge, served):
    units.control("fault", 0, "status", OP_OPEN, 0x42)
    bridge = start_bridge(broker, "--units", served)
    client = Client(broker, f"{PREFIX}/#")
    wait_until(lambda: client.payloads(f"{PREFIX}/unit/1/status")[-1:] == ["present"])
    assert client.payloads(f"{PREFIX}/unit/0/status") == ["absent"]
    got = command(client, f"{PREFIX}/unit/0/port/PB/set", "1")
    assert (got["ok"], got["reason"]) == (False, "absent")
    assert "unit 0 opened" not in bridge.output()

    units.control("fault", 0, "clear")  # the bridge tries absent units every second
    wait_until(lambda: client.payloads(f"{PREFIX}/unit/0/status")[-1:] == ["present"])
    assert command(client, f"{PREFIX}/unit/0/port/PB/set", "0x5A")["ok"]
    assert bridge.output().count("unit 0 opened") == 1
    client.close()
