"""Who may use a station: the broker configuration that scripts/run-mqtt and the documents ship
(scripts/lib/mqtt_broker.sh), and two sites joined by mosquitto's own bridge."""
import json
import re
import subprocess
from pathlib import Path

from conftest import PREFIX, Broker, Bridge, Client
from suite_support import free_port, wait_until
from test_bridge import UNIT0, command, set_up_inputs

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "lib" / "mqtt_broker.sh"
OTHER = "test/other"
PASSWORDS = {"station-bridge": "bridge-pw-1", "station": "client-pw-2",
             "other-bridge": "bridge-pw-3", "other": "client-pw-4"}
COMMAND_PATTERNS = ["refresh/set", "unit/+/+/set", "unit/+/port/+/set", "unit/+/port/+/+/set",
                    "unit/+/port/+/bit/+/set"]


class StationBroker(Broker):
    """mosquitto configured by the shipped script: two stations, each with its two accounts."""

    def __init__(self, folder: Path):
        self.folder, self.port, self.tls = folder, free_port(), None
        script = (f'. "{SCRIPT}"; broker_config "$1" "$2"; '
                  'broker_station "$1" station "$3" "$4" "$5"; '
                  'broker_station "$1" other "$6" "$7" "$8"')
        subprocess.run(["sh", "-c", script, "sh", str(folder), str(self.port), PREFIX,
                        PASSWORDS["station-bridge"], PASSWORDS["station"], OTHER,
                        PASSWORDS["other-bridge"], PASSWORDS["other"]],
                       check=True, capture_output=True)
        self.config, self.log, self.process = folder / "mosquitto.conf", folder / "broker.log", None
        self.start()


def station_bridge(units, broker, tmp_path, *options):
    password = tmp_path / "bridge-password"
    password.write_text(PASSWORDS["station-bridge"] + "\n")
    password.chmod(0o600)
    return Bridge(units, broker, "-u", "station-bridge", "--pw-file", password, *options)


def mosquitto_pub(broker, topic, payload, *credentials):
    return subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-q", "1", "-t", topic,
                           "-m", payload, *credentials], capture_output=True, timeout=10)


def test_only_the_stations_accounts_read_and_drive_it(units, tmp_path):
    (tmp_path / "broker").mkdir()
    broker = StationBroker(tmp_path / "broker")
    bridge = station_bridge(units, broker, tmp_path)
    try:
        own = Client(broker, f"{PREFIX}/#", username="station", password=PASSWORDS["station"])
        other = Client(broker, f"{PREFIX}/#", "#", username="other", password=PASSWORDS["other"])
        set_up_inputs(own)
        # Without credentials: no connection at all, so nothing read and nothing driven.
        refused = mosquitto_pub(broker, f"{UNIT0}/port/PB/set", "0x77")
        assert refused.returncode != 0 and b"not authorised" in refused.stderr.lower()
        sub = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-t", f"{PREFIX}/#",
                              "-C", "1", "-W", "3"], capture_output=True, timeout=10)
        assert sub.returncode != 0 and not sub.stdout
        # Another station's client: its commands and forged states never reach this station.
        for topic in [f"{UNIT0}/port/PB/set", f"{UNIT0}/port/PB/bit/0/set",
                      f"{UNIT0}/directions/set", f"{PREFIX}/refresh/set"]:
            mosquitto_pub(broker, topic, "0x77" if "bit" not in topic else "ON",
                          "-u", "other", "-P", PASSWORDS["other"])
        mosquitto_pub(broker, f"{UNIT0}/port/PA", "123", "-u", "other", "-P", PASSWORDS["other"])
        assert command(own, f"{UNIT0}/port/PC/set", "0x11")["ok"]  # after them, in order
        shown = units.control("show", 0)
        assert re.search(r"PB\s+out\s+0x00", shown) and "directions 0x01" in shown, shown
        units.drive(0, "PA", 0x42)
        assert json.loads(own.wait(f"{UNIT0}/event")[0].payload)["value"] == 0x42
        # Nor does it read anything of this station: no state, event, answer or retained message.
        late = Client(broker, "#", username="other", password=PASSWORDS["other"])
        assert not [m.topic for m in other.messages + late.messages if m.topic.startswith(PREFIX)]
        assert "123" not in own.payloads(f"{UNIT0}/port/PA")
        for client in (own, other, late):
            client.close()
    finally:
        bridge.stop()
        broker.stop()


def test_two_sites_joined_by_mosquittos_bridge(units, tmp_path):
    """Events reach a subscriber of the far broker and its commands come back, across a restart
    of the far broker (and so of the link)."""
    (tmp_path / "station").mkdir()
    (tmp_path / "far").mkdir()
    near = StationBroker(tmp_path / "station")
    link = ["connection station-link", f"address 127.0.0.1:{near.port}",
            "remote_username station", f"remote_password {PASSWORDS['station']}",
            "remote_clientid far-site-link", "bridge_protocol_version mqttv50",
            "cleansession true", "restart_timeout 1 2", f"topic {PREFIX}/# in 1"]
    link += [f"topic {PREFIX}/{pattern} out 1" for pattern in COMMAND_PATTERNS]
    far = Broker(tmp_path / "far", extra=link)
    bridge = station_bridge(units, near, tmp_path)
    try:
        client = Client(far, f"{PREFIX}/#")
        wait_until(lambda: client.payloads(f"{PREFIX}/status") == ["online"], 20, "the link")
        set_up_inputs(client)  # commands from the far site, answers back there
        units.drive(0, "PA", 0x11)
        assert json.loads(client.wait(f"{UNIT0}/event")[0].payload)["value"] == 0x11

        far.stop()
        client.close()
        far.start()
        client = Client(far, f"{PREFIX}/#")

        result = f"{PREFIX}/refresh/result"

        def link_answers():  # a command from the far site is answered once the link is back
            before = len(client.received(result))
            client.publish(f"{PREFIX}/refresh/set", "")
            try:
                client.wait(result, before + 1, 2)
                return True
            except AssertionError:
                return False
        wait_until(link_answers, 40, "the link after the restart")
        units.drive(0, "PA", 0x22)
        assert json.loads(client.wait(f"{UNIT0}/event")[0].payload)["value"] == 0x22
        assert command(client, f"{UNIT0}/port/PB/set", "0x5A")["ok"]
        assert re.search(r"PB\s+out\s+0x5A", units.control("show", 0))
        client.close()
    finally:
        bridge.stop()
        far.stop()
        near.stop()

