"""Where answers go, every command answered while commands flood in, events ahead of commands,
and what the bridge's log says."""
import json
import re
import socket

import pytest

from conftest import PREFIX, Client
from test_bridge import UNIT0, command, set_up_inputs

OPCODE_SET_DEFAULT_OUTPUT = "0x86"  # the unit's exchange of port/PX/default/set alone


def answers_on(client, topics):
    """The answers (JSON with "request") that arrived on any of the topics."""
    return [m for m in client.messages if m.topic in topics and m.payload.startswith(b'{"request"')]


@pytest.mark.parametrize("options, allowed, refused_too", [
    ([], f"{PREFIX}/reply/me/7", ["replies/station/me"]),
    (["--reply-prefix", "replies/station"], "replies/station/me", [f"{PREFIX}/reply/me"]),
])
def test_response_topics_are_confined(units, broker, start_bridge, options, allowed, refused_too):
    start_bridge(broker, *options)
    refused = [f"{PREFIX}/status", f"{PREFIX}/stats", f"{PREFIX}/loss", f"{UNIT0}/status",
               f"{UNIT0}/port/PB", f"{UNIT0}/event", f"{UNIT0}/plug", f"{UNIT0}/info",
               "other/station/unit/0/port/PB/set", f"{UNIT0}/port/PC/set", "t/#", "t/+/x",
               f"{PREFIX}/reply/x/set", f"{PREFIX}/reply", f"{PREFIX}/reply/", f"{PREFIX}/replyx/y",
               f"{PREFIX}/reply//x", "replies/station", *refused_too]
    client = Client(broker, "#")
    result = f"{UNIT0}/port/PB/result"
    for count, topic in enumerate(refused, 1):
        client.publish(f"{UNIT0}/port/PB/set", "0x77", topic, b"c")
        got = json.loads(client.wait(result, count)[-1].payload)
        assert (got["ok"], got["reason"]) == (False, "response-topic"), (topic, got)
    # Nothing was carried out, nothing was answered on a refused topic, and nothing counts as lost.
    assert "0x77" not in units.control("show", 0)
    assert not answers_on(client, set(refused) - {f"{UNIT0}/port/PB/set"})
    assert not client.received(f"{PREFIX}/loss")

    client.publish(f"{UNIT0}/port/PB/set", "0x5A", allowed, b"\x07ok")
    answer = client.wait(allowed)[0]
    assert json.loads(answer.payload) == {"request": f"{UNIT0}/port/PB/set", "ok": True}
    assert answer.properties.CorrelationData == b"\x07ok"
    assert command(client, f"{PREFIX}/refresh/set", "")["ok"]
    stats = json.loads(client.wait(f"{PREFIX}/stats")[-1].payload)
    assert (stats["dropped"], stats["failed"]) == (0, 0), stats
    assert not client.received(f"{PREFIX}/loss")
    client.close()


def test_events_are_not_held_back_by_commands(units, broker, bridge):
    """A backlog of slow commands: a hit is published after the command in hand, not after all."""
    client = Client(broker, f"{PREFIX}/#")
    set_up_inputs(client)
    flood = 150
    units.control("fault", 0, "stall", OPCODE_SET_DEFAULT_OUTPUT, 20, flood)
    result = f"{UNIT0}/port/PB/default/result"
    for value in range(flood):
        client.client.publish(f"{UNIT0}/port/PB/default/set", str(value), qos=1)
    client.wait(result, 1, 30)
    units.drive(0, "PA", 0x3C)
    client.wait(f"{UNIT0}/event", 1, 30)
    client.wait(result, flood, 60)
    order = [m.topic for m in client.messages if m.topic in (result, f"{UNIT0}/event")]
    after_event = len(order) - 1 - order.index(f"{UNIT0}/event")
    # Most of the backlog was still waiting when the hit went out.
    assert after_event >= flood // 2, f"{after_event} of {flood} answers came after the hit"
    assert all(json.loads(m.payload)["ok"] for m in client.received(result))
    client.close()


def test_every_command_is_answered_when_the_queue_is_full(units, broker, start_bridge):
    start_bridge(broker, "--command-queue", 8)
    client = Client(broker, f"{PREFIX}/#")
    # Each command the bridge carries out takes half a second, so the queue of 8 overflows however
    # slowly a busy machine delivers the 120 commands (they would have to take over 4 s).
    units.control("fault", 0, "stall", OPCODE_SET_DEFAULT_OUTPUT, 500, 1000)
    sent = 120
    replies = f"{PREFIX}/reply/flood"
    for number in range(sent):
        client.publish(f"{UNIT0}/port/PB/default/set", str(number), replies,
                       number.to_bytes(2, "big"))
    answers = client.wait(replies, sent, 60)
    correlations = sorted(int.from_bytes(m.properties.CorrelationData, "big") for m in answers)
    assert correlations == list(range(sent))  # each once
    bodies = [json.loads(m.payload) for m in answers]
    busy = [b for b in bodies if not b["ok"]]
    assert all(b["reason"] == "busy" and "not carried out" in b["error"] for b in busy)
    assert busy and len(busy) < sent, bodies
    assert command(client, f"{PREFIX}/refresh/set", "")["ok"]
    stats = json.loads(client.wait(f"{PREFIX}/stats")[-1].payload)
    assert stats["commands_busy"] == len(busy)
    client.close()


def test_log_lines_and_a_session_taken_by_another_client(units, broker, start_bridge):
    first = start_bridge(broker, "-i", "station-bridge")
    second = start_bridge(broker, "-i", "station-bridge", "--log-level", "error", wait=False)
    for bridge in (first, second):
        bridge.wait_for_log("another client with the same client id (station-bridge)", 30)
    first.stop()
    second.stop()
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "
    lines = first.output().splitlines()
    assert lines and all(re.match(stamp, line) for line in lines), lines
    assert any(re.match(stamp + "error: the broker (gave|keeps)", line) for line in lines), lines
    assert any(re.match(stamp + "connected to", line) for line in lines), lines
    errors_only = second.output().splitlines()
    assert errors_only and all(re.match(stamp + "error: ", line) for line in errors_only), errors_only


def test_tells_the_service_manager_it_serves_and_feeds_its_watchdog(units, broker, start_bridge,
                                                                       tmp_path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(str(tmp_path / "notify"))
    listener.settimeout(10)
    try:
        start_bridge(broker, env={"NOTIFY_SOCKET": str(tmp_path / "notify"),
                                  "WATCHDOG_USEC": "400000"})
        ready = listener.recv(4096).decode().splitlines()
        assert ready[0] == "READY=1", ready
        assert ready[1].startswith(f"STATUS=serving 16 units under {PREFIX}/"), ready
        assert listener.recv(4096) == b"WATCHDOG=1"
    finally:
        listener.close()
