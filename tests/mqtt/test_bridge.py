"""Events, states, commands, presence and refresh through a real broker."""
import json
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import PREFIX, Client
from suite_support import BIN, free_port, wait_until

UNIT0 = f"{PREFIX}/unit/0"


def command(client, topic, payload, timeout=30.0):
    """Publishes a command and returns the JSON of its answer on the result topic."""
    result = topic[:-len("/set")] + "/result"
    before = len(client.received(result))
    client.publish(topic, payload)
    return json.loads(client.wait(result, before + 1, timeout)[before].payload)


def set_up_inputs(client, unit=0):
    """PA an input that samples at once and hits on every change."""
    base = f"{PREFIX}/unit/{unit}"
    for topic, payload in [(f"{base}/directions/set", "1"),
                           (f"{base}/filter/set", '{"interval":1,"count":1}'),
                           (f"{base}/port/PA/trigger/set", '{"mode":"ALT","mask":255}')]:
        assert command(client, topic, payload)["ok"]


def test_hits_arrive_in_order_at_paho_and_mosquitto_sub(units, broker, bridge):
    client = Client(broker, f"{PREFIX}/#")
    set_up_inputs(client)
    values = [0x01, 0x80, 0x5A, 0xA5, 0xFF, 0x00, 0x3C, 0xC3, 0x11, 0x22]
    # mosquitto_sub has subscribed once it prints a retained message of a second topic.
    client.client.publish(f"{PREFIX}/probe", "subscribed", qos=1, retain=True).wait_for_publish(30)
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-q", "1", "-t",
                            f"{UNIT0}/event", "-t", f"{PREFIX}/probe",
                            "-C", str(len(values) + 1), "-W", "60"],
                           stdout=subprocess.PIPE, text=True)
    assert sub.stdout.readline() == "subscribed\n"
    for count, value in enumerate(values, 1):
        units.drive(0, "PA", value)
        client.wait(f"{UNIT0}/event", count)  # one hit each, not two changes in one poll
    events = [json.loads(m.payload) for m in client.wait(f"{UNIT0}/event", len(values))]
    assert [e["value"] for e in events] == values
    assert [e["port"] for e in events] == ["PA"] * len(values)
    first = events[0]["seq"]
    assert [e["seq"] for e in events] == list(range(first, first + len(values)))
    assert all(e["lost"] == 0 and e["unit"] == 0 for e in events)
    stamps = [e["time_ns"] for e in events]
    assert stamps == sorted(stamps) and abs(events[-1]["time"] - time.time()) < 60
    out, _ = sub.communicate(timeout=60)
    assert [json.loads(line) for line in out.splitlines()] == events

    # The input's state is retained: a client that comes later is given the last value.
    wait_until(lambda: client.payloads(f"{UNIT0}/port/PA")[-1:] == [str(values[-1])])
    late = Client(broker, f"{UNIT0}/port/PA")
    assert late.wait(f"{UNIT0}/port/PA")[0].retain
    assert late.payloads(f"{UNIT0}/port/PA") == [str(values[-1])]
    late.close()
    client.close()


@pytest.mark.units(0)
@pytest.mark.parametrize("topic, payload, answer, shown", [
    ("port/PB/set", "0x5A", {"ok": True}, r"PB\s+out\s+0x5A"),
    ("port/PC/bit/3/set", "ON", {"ok": True}, r"PC\s+out\s+0x08"),
    ("directions/set", "0x03", {"ok": True}, "directions 0x03"),
    ("directions/set", "31", {"ok": True}, "directions 0x1F"),
    ("watchdog/set", "3", {"ok": True}, "watchdog: cycle 3"),
    ("port/PA/default/set", "0xF0", {"ok": True}, r"PA(\s+\S+){4}\s+0xF0"),
    ("filter/set", '{"interval":2,"count":3}', {"ok": True}, "filter: interval 2, count 3"),
    ("port/PD/trigger/set", '{"mode":"AND","mask":15,"data":"0x05"}', {"ok": True},
     "AND mask 0x0F data 0x05"),
    ("port/PE/trigger/set", '{"mode":"or","data":1}', {"ok": True}, "OR mask 0xFF data 0x01"),
    ("port/PA/set", "3", {"ok": False, "reason": "library", "code": 7, "error": "bad direction"},
     None),  # PA made an input first
    # The tools' grammar and the header's limits: refused before the unit is asked.
    ("directions/set", "64", {"ok": False, "reason": "bad-payload"}, "directions 0x00"),
    ("directions/set", "0xFF", {"ok": False, "reason": "bad-payload"}, "directions 0x00"),
    ("directions/set", "0b11", {"ok": False, "reason": "bad-payload"}, "directions 0x00"),
    ("watchdog/set", "6", {"ok": False, "reason": "bad-payload"}, None),
    ("watchdog/set", "9", {"ok": False, "reason": "bad-payload"}, None),
    ("filter/set", '{"interval":6,"count":1}', {"ok": False, "reason": "bad-payload"}, None),
    ("filter/set", '{"interval":"0x06","count":1}', {"ok": False, "reason": "bad-payload"},
     None),
    ("port/PA/trigger/set", '{"mode":4}', {"ok": False, "reason": "bad-payload"}, None),
    ("port/PA/trigger/set", '{"mode":"0x04"}', {"ok": False, "reason": "bad-payload"}, None),
    ("port/PB/set", "256", {"ok": False, "reason": "bad-payload"}, None),
    ("port/PB/set", " 5", {"ok": False, "reason": "bad-payload"}, None),
    ("port/PB/set", "-1", {"ok": False, "reason": "bad-payload"}, None),
    ("port/PB/set", "", {"ok": False, "reason": "bad-payload"}, None),
    ("filter/set", '{"interval":1}', {"ok": False, "reason": "bad-payload"}, None),
    ("port/PA/trigger/set", '{"mode":"XOR"}', {"ok": False, "reason": "bad-payload"}, None),
    ("port/PC/bit/8/set", "ON", {"ok": False, "reason": "unknown-command"}, None),
    ("port/PG/set", "1", {"ok": False, "reason": "unknown-command"}, None),
    ("reboot/set", "1", {"ok": False, "reason": "unknown-command"}, None),
    ("set", "1", {"ok": False, "reason": "unknown-command"}, None),
    ("port/PC/bit/3/on/set", "1", {"ok": False, "reason": "unknown-command"}, None),
    ("port/PB/set", "1" * 300, {"ok": False, "reason": "too-large"}, None),
])
def test_commands_are_answered(units, broker, bridge, topic, payload, answer, shown):
    client = Client(broker, f"{PREFIX}/#")
    if "bad direction" in str(answer):
        assert command(client, f"{UNIT0}/directions/set", "1")["ok"]
    got = command(client, f"{UNIT0}/{topic}", payload)
    assert got["request"] == f"{UNIT0}/{topic}"
    assert {key: got[key] for key in answer} == answer, got
    assert got["ok"] or got["error"]
    if shown:
        assert re.search(shown, units.control("show", 0))
    # Whatever the command, the bridge goes on serving.
    assert command(client, f"{UNIT0}/port/PF/set", "0x42") == {
        "request": f"{UNIT0}/port/PF/set", "ok": True}
    wait_until(lambda: client.payloads(f"{UNIT0}/port/PF")[-1:] == ["66"])
    client.close()


@pytest.mark.units(0, 1)
def test_absent_and_unserved_units_and_response_topics(units, broker, start_bridge):
    bridge = start_bridge(broker, "--units", "0,2")
    client = Client(broker, f"{PREFIX}/#")
    replies = f"{PREFIX}/reply"
    for unit, reason in [(2, "absent"), (1, "no-unit"), (16, "no-unit"), ("x", "no-unit")]:
        got = command(client, f"{PREFIX}/unit/{unit}/port/PB/set", "1")
        assert (got["ok"], got["reason"]) == (False, reason)
    assert [m.payload for m in client.wait(f"{PREFIX}/unit/2/status")] == [b"absent"]
    assert not client.received(f"{PREFIX}/unit/1/status")

    # MQTT 5 requests: answered on their response topic with their correlation data.
    client.publish(f"{UNIT0}/port/PB/set", "0x33", f"{replies}/a", b"\x01first")
    client.publish(f"{UNIT0}/port/PB/set", "nonsense", f"{replies}/a", b"\x02second")
    client.publish(f"{UNIT0}/port/PC/set", "7", f"{replies}/b")
    answers = client.wait(f"{replies}/a", 2) + client.wait(f"{replies}/b")
    assert [r.properties.CorrelationData for r in answers[:2]] == [b"\x01first", b"\x02second"]
    assert not hasattr(answers[2].properties, "CorrelationData")
    assert [json.loads(r.payload)["ok"] for r in answers] == [True, False, True]
    assert not client.received(f"{UNIT0}/port/PB/result")
    assert re.search(r"PB\s+out\s+0x33", units.control("show", 0))

    # The same from mosquitto_pub: MQTT 5 with a response topic, and a plain publish.
    subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-V", "5", "-q", "1",
                    "-t", f"{UNIT0}/port/PD/set", "-m", "0x0F",
                    "-D", "publish", "response-topic", f"{replies}/c",
                    "-D", "publish", "correlation-data", "abc"], check=True, timeout=10)
    reply = client.wait(f"{replies}/c")[0]
    assert reply.properties.CorrelationData == b"abc" and json.loads(reply.payload)["ok"]
    subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-q", "1",
                    "-t", f"{UNIT0}/port/PE/set", "-m", "bad"], check=True, timeout=10)
    assert json.loads(client.wait(f"{UNIT0}/port/PE/result")[0].payload)["reason"] == \
        "bad-payload"
    assert re.search(r"PD\s+out\s+0x0F", units.control("show", 0))
    client.close()
    bridge.stop()


@pytest.mark.units(0, 1)
def test_presence_plugging_and_refresh(units, broker, bridge):
    client = Client(broker, f"{PREFIX}/#")
    status = client.wait(f"{PREFIX}/status")[0]
    assert status.payload == b"online" and status.retain
    client.wait(f"{PREFIX}/unit/1/status")  # retained messages come in any order
    assert client.payloads(f"{PREFIX}/unit/1/status") == ["present"]
    info = json.loads(client.wait(f"{PREFIX}/unit/1/info")[0].payload)
    assert (info["unit"], info["device"], info["switch"]) == (1, "SIM-DIO6X8", 1)

    units.control("unplug", 1)
    client.wait(f"{PREFIX}/unit/1/plug")
    wait_until(lambda: client.payloads(f"{PREFIX}/unit/1/status")[-1] == "absent")
    assert client.payloads(f"{PREFIX}/unit/1/plug") == ["pulled"]
    got = command(client, f"{PREFIX}/unit/1/port/PB/set", "1")
    assert (got["ok"], got["reason"]) == (False, "absent")

    units.control("plug", 1)
    client.wait(f"{PREFIX}/unit/1/plug", 2)
    wait_until(lambda: client.payloads(f"{PREFIX}/unit/1/status")[-1] == "present")
    assert client.payloads(f"{PREFIX}/unit/1/plug") == ["pulled", "plugged"]
    assert command(client, f"{PREFIX}/unit/1/port/PB/set", "0x77")["ok"]  # the new unit
    assert re.search(r"PB\s+out\s+0x77", units.control("show", 1))
    set_up_inputs(client, 1)  # and its trigger hits arrive
    units.drive(1, "PA", 0x99)
    hit = json.loads(client.wait(f"{PREFIX}/unit/1/event")[0].payload)
    assert (hit["port"], hit["value"], hit["lost"]) == ("PA", 0x99, 0)

    # A refresh republishes every retained state.
    marks = {t: len(client.received(t)) for t in
             [f"{PREFIX}/status", f"{UNIT0}/status", f"{UNIT0}/info", f"{UNIT0}/directions",
              f"{PREFIX}/unit/1/port/PB", f"{PREFIX}/stats"]}
    assert command(client, f"{PREFIX}/refresh/set", "")["ok"]
    for topic, count in marks.items():
        client.wait(topic, count + 1)
    assert client.payloads(f"{PREFIX}/unit/1/port/PB")[-1] == "119"
    client.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_offline_when_stopped_or_killed(units, broker, start_bridge, sig):
    bridge = start_bridge(broker)
    client = Client(broker, f"{PREFIX}/status")
    client.wait(f"{PREFIX}/status")
    assert bridge.stop(sig) == (0 if sig == signal.SIGTERM else -signal.SIGKILL)
    wait_until(lambda: client.payloads(f"{PREFIX}/status")[-1:] == ["offline"])
    # The bridge says "online" as it connects and again as it refreshes: a client that subscribed
    # between the two (a busy machine) hears it twice. "offline" comes once: a stop says it and
    # disconnects cleanly, so the broker keeps the last will to itself; a kill leaves the will.
    said = client.payloads(f"{PREFIX}/status")
    assert said[-1] == "offline" and said.count("offline") == 1
    assert said[:-1] and set(said[:-1]) == {"online"}
    later = Client(broker, f"{PREFIX}/status")  # retained
    assert later.wait(f"{PREFIX}/status")[0].payload == b"offline"
    later.close()
    client.close()


def test_home_assistant_discovery(units, broker, start_bridge):
    bridge = start_bridge(broker, "--discovery", "homeassistant", "--units", "0")
    client = Client(broker, "homeassistant/#", f"{PREFIX}/#")
    node = "test_station_u0"
    switch = json.loads(client.wait(f"homeassistant/switch/{node}_PA0/config")[0].payload)
    assert switch["state_topic"] == f"{UNIT0}/port/PA"
    assert switch["availability_topic"] == f"{PREFIX}/status"
    assert command(client, f"{UNIT0}/directions/set", "1")["ok"]  # PA becomes an input
    sensor_topic = f"homeassistant/binary_sensor/{node}_PA7/config"
    # (An empty payload, the removal while PA was an output, may come first.)
    wait_until(lambda: any(m.payload for m in client.received(sensor_topic)))
    sensor = client.received(sensor_topic)[-1]
    assert json.loads(sensor.payload)["state_topic"] == f"{UNIT0}/port/PA"
    wait_until(lambda: client.received(f"homeassistant/switch/{node}_PA0/config")[-1].payload
               == b"")  # the switch is removed
    # A switch's command turns its bit on and leaves the others.
    assert command(client, f"{UNIT0}/port/PB/set", "0x81")["ok"]
    pb3 = json.loads(client.wait(f"homeassistant/switch/{node}_PB3/config")[-1].payload)
    client.publish(pb3["command_topic"], "ON")
    wait_until(lambda: client.payloads(f"{UNIT0}/port/PB")[-1:] == [str(0x89)])
    # Retained for a Home Assistant that starts later; the removed switch is not.
    late = Client(broker, "homeassistant/#")
    late.wait(f"homeassistant/binary_sensor/{node}_PA7/config")
    assert late.received(f"homeassistant/binary_sensor/{node}_PA7/config")[0].retain
    assert late.wait(f"homeassistant/switch/{node}_PB3/config")  # retained ones come in any order
    assert not late.received(f"homeassistant/switch/{node}_PA0/config")
    late.close()
    client.close()
    bridge.stop()


def test_beside_the_gateway(units, broker, bridge):
    """The Modbus gateway and the bridge on the same unit: each sees what the other writes."""
    from pymodbus.client import ModbusTcpClient
    port = free_port()
    gateway = subprocess.Popen([BIN / "brevonix-modbusd", "--listen", f"127.0.0.1:{port}"],
                               env=units.env, stdout=subprocess.DEVNULL)
    try:
        master = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
        wait_until(master.connect, what="the gateway")
        client = Client(broker, f"{PREFIX}/#")
        assert not master.write_register(1, 0x24, slave=1).isError()          # PB over Modbus
        wait_until(lambda: client.payloads(f"{UNIT0}/port/PB")[-1:] == [str(0x24)])
        assert command(client, f"{UNIT0}/port/PC/set", "0x42")["ok"]          # PC over MQTT
        assert master.read_holding_registers(2, 1, slave=1).registers == [0x42]
        master.close()
        client.close()
    finally:
        gateway.terminate()
        gateway.wait(timeout=10)


def test_the_bridges_condition_keeps_every_hit_across_the_tools(units, broker, bridge, tmp_path):
    """`brevonix watch`, `record` and `monitor` start and end, one after another, on the port the
    bridge watches: the bridge's condition is its own, so it publishes every hit throughout."""
    brevonix = str(BIN / "brevonix")

    def banner(*words):
        process = subprocess.Popen([brevonix, *map(str, words), "--banner"], env=units.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert process.stdout.readline().startswith("ready: ")

        def end():
            process.send_signal(signal.SIGINT)
            assert process.wait(timeout=20) == 0, process.stderr.read()
        return end, process.kill

    def programs():
        return [line.split()[-1] for line in units.control("openers", 0).splitlines()
                if line.startswith("opener ")]

    def monitor():
        tmux = ["tmux", "-S", str(tmp_path / "tmux.sock")]
        subprocess.run([*tmux, "new-session", "-d", "-x", "100", "-y", "30", "-e",
                        f"BREVONIX_NAMESPACE={units.env['BREVONIX_NAMESPACE']}", "-e",
                        "TERM=xterm", f"exec {brevonix} monitor 0"], check=True)
        wait_until(lambda: "brevonix" in programs(), what="the monitor's opening")

        def kill():
            subprocess.run([*tmux, "kill-server"], capture_output=True)

        def end():
            kill()
            wait_until(lambda: "brevonix" not in programs(), what="the monitor's end")
        return end, kill

    tools = [lambda: banner("watch", 0, "PA"),
             lambda: banner("record", 0, "PA", "--vcd", tmp_path / "pa.vcd")]
    if shutil.which("tmux"):  # scripts/setup installs it
        tools.append(monitor)
    client = Client(broker, f"{PREFIX}/#")
    set_up_inputs(client)
    values = [0x01, 0x81, 0x80, 0xFF]  # for each tool: two while it runs, two after it ends
    published = 0
    for start in tools:
        end, kill = start()
        try:
            for value in values:
                if value == values[2]:
                    end()
                units.drive(0, "PA", value)
                units.wait_fetched(0)
                published += 1
                client.wait(f"{UNIT0}/event", published)
        finally:
            kill()
    events = [json.loads(m.payload) for m in client.wait(f"{UNIT0}/event", published)]
    assert [e["value"] for e in events] == values * len(tools)
    assert all(e["lost"] == 0 for e in events)
