"""A unit that refuses its opening command is absent to a master (exception 11) for as long as it
refuses, whatever failed before in the gateway, and is served again once it opens."""
import struct

import pytest

from test_gateway import TARGET_NO_RESPONSE, mbap, raw_request

OP_OPEN = 0x80
READ_PORTS = struct.pack(">BHH", 4, 0, 6)


def answer(port, unit_id):
    """("exception", code) or ("registers", the six port bytes) for a read of the ports."""
    reply = raw_request(port, mbap(unit_id, READ_PORTS))
    function = reply[7]
    if function & 0x80:
        return ("exception", reply[8])
    return ("registers", struct.unpack(">6H", reply[9:21]))


@pytest.mark.units(0, 1)
@pytest.mark.parametrize("earlier", [
    "nothing (a fresh gateway)",
    "an open of a unit that is not there",
    "an open of another unit that refused too",
])
def test_a_unit_refusing_its_opening_is_absent_until_it_opens(gateway, simulated_units, earlier):
    if earlier == "an open of a unit that is not there":
        assert answer(gateway.port, 6) == ("exception", TARGET_NO_RESPONSE)
    if earlier == "an open of another unit that refused too":
        simulated_units.control("fault", 1, "status", OP_OPEN, 0x42, 1)
        assert answer(gateway.port, 2) == ("exception", TARGET_NO_RESPONSE)
    simulated_units.control("fault", 0, "status", OP_OPEN, 0x42)
    for _ in range(3):  # every request tries the opening again, and fails again
        assert answer(gateway.port, 1) == ("exception", TARGET_NO_RESPONSE), earlier
    simulated_units.control("fault", 0, "clear")
    assert answer(gateway.port, 1)[0] == "registers", earlier
    if earlier == "an open of another unit that refused too":
        assert answer(gateway.port, 2)[0] == "registers"
    # Only the opening that succeeded counts as one.
    gateway_log = gateway.stop()
    assert gateway_log.count("unit 0 opened") == 1, gateway_log
