"""The broker going away and coming back, credentials, TLS and the command line."""
import json
import subprocess
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import PREFIX, Broker, Client
from suite_support import BIN, wait_until
from test_bridge import UNIT0, set_up_inputs

PASSWORD = "s3cret-Pw-42"


@pytest.mark.parametrize("limit", [None, 2])
def test_broker_restart_under_the_bridge(units, broker, start_bridge, limit):
    """Hits while the broker is down are kept up to the queue limit; the rest are counted."""
    bridge = start_bridge(broker, *(["--queue-limit", limit] if limit else []))
    setup = Client(broker, f"{PREFIX}/#")
    set_up_inputs(setup)
    setup.close()
    # A subscriber whose session the broker keeps across its restart.
    keeper = Client(broker, f"{UNIT0}/event", f"{PREFIX}/loss", f"{PREFIX}/stats",
                    client_id="keeper", clean_start=False)
    # The keeper acknowledges the third event only once the broker is gone, so that the broker
    # keeps it unacknowledged across its restart and delivers it again, as QoS 1 may.
    broker_gone = threading.Event()
    take = keeper.client.on_message

    def take_holding_the_third(client, userdata, message):
        take(client, userdata, message)
        if message.topic == f"{UNIT0}/event" and json.loads(message.payload)["value"] == 3:
            broker_gone.wait(30)  # the acknowledgement goes out when this returns
    keeper.client.on_message = take_holding_the_third
    driven = []

    def drive(values):
        for value in values:
            units.drive(0, "PA", value)
            driven.append(value)
            units.wait_fetched(0)  # fetched by the bridge before the next change: one hit each
    drive([1, 2, 3])
    keeper.wait(f"{UNIT0}/event", 3)

    broker.stop()
    broker_gone.set()
    bridge.wait_for_log("disconnected from the broker")
    drive([4, 5, 6, 7, 8])
    broker.start()
    wait_until(lambda: bridge.output().count("connected to") >= 2, what="the reconnection")
    drive([9, 10, 11])

    kept = 5 if limit is None else limit
    keeper.wait_events(f"{UNIT0}/event", 6 + kept)
    time.sleep(0.3)  # nothing more comes
    # Judged by seq: events the keeper had taken but not yet acknowledged when the broker stopped
    # may come again after its restart, as QoS 1 allows.
    events = keeper.events(f"{UNIT0}/event")
    expected = driven[:3 + kept] + driven[8:]
    assert [e["value"] for e in events] == expected
    repeated = [json.loads(m.payload)["value"] for m in keeper.received(f"{UNIT0}/event")]
    assert repeated.count(3) == 2, repeated  # the unacknowledged one came again
    seqs = [e["seq"] for e in events]
    assert seqs[3 + kept] - seqs[3 + kept - 1] == 1 + (5 - kept)  # the gap shows the drops
    assert seqs[:3 + kept] == list(range(seqs[0], seqs[0] + 3 + kept))
    if limit:
        loss = json.loads(keeper.wait(f"{PREFIX}/loss")[0].payload)
        assert loss == {"dropped": 3, "new": 3}
        wait_until(lambda: json.loads(keeper.received(f"{PREFIX}/stats")[-1].payload)
                   ["dropped"] == 3, what="the dropped count in the stats")
        assert "3 messages dropped" in bridge.output()
    else:
        assert not keeper.received(f"{PREFIX}/loss")
        assert "published 5 messages kept while disconnected" in bridge.output()
    # The retained states are back on the restarted broker.
    later = Client(broker, f"{PREFIX}/status", f"{UNIT0}/port/PA")
    later.wait(f"{UNIT0}/port/PA")
    later.wait(f"{PREFIX}/status")  # retained messages come in any order
    assert later.payloads(f"{PREFIX}/status") == ["online"]
    assert later.payloads(f"{UNIT0}/port/PA") == ["11"]
    later.close()
    keeper.close()
    bridge.stop()


def make_certificates(folder: Path, name: str) -> SimpleNamespace:
    """A CA of the test's own and a server certificate it signed for 127.0.0.1 and localhost."""
    folder.mkdir()

    def openssl(*words):
        subprocess.run(["openssl", *words], check=True, capture_output=True, cwd=folder)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "1",
            "-subj", f"/CN={name} test CA")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (folder / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "1", "-extfile", "san.ext")
    openssl("req", *key, "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=station7")
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "client.crt", "-days", "1")
    return SimpleNamespace(ca=folder / "ca.crt", server_cert=folder / "server.crt",
                           server_key=folder / "server.key", client_cert=folder / "client.crt",
                           client_key=folder / "client.key")


@pytest.mark.parametrize("case", ["pw-file", "environment", "command line", "wrong password",
                                  "no password", "tls", "tls with another CA",
                                  "tls with a client certificate",
                                  "tls without a required client certificate"])
def test_credentials_and_tls(units, tmp_path, start_bridge, case):
    tls = make_certificates(tmp_path / "pki", "station") if case.startswith("tls") else None
    if tls:
        tls.require_certificate = "client certificate" in case
    (tmp_path / "broker").mkdir()
    broker = Broker(tmp_path / "broker", users={"bridge": PASSWORD}, tls=tls)
    password_file = tmp_path / "password"
    password_file.write_text(("wrong" if case == "wrong password" else PASSWORD) + "\n")
    password_file.chmod(0o600)
    options, env = ["-u", "bridge", "-h", "127.0.0.1"], {}
    if case == "environment":
        env["BREVONIX_MQTT_PASSWORD"] = PASSWORD
    elif case == "command line":
        options += ["-P", PASSWORD]
    elif case != "no password":
        options += ["--pw-file", password_file]
    if tls:
        ca = make_certificates(tmp_path / "other", "other").ca if "another" in case else tls.ca
        options += ["--cafile", ca]
        if case == "tls with a client certificate":
            options += ["--cert", tls.client_cert, "--key", tls.client_key]
    refused = case in ("wrong password", "no password", "tls with another CA",
                       "tls without a required client certificate")
    bridge = start_bridge(broker, *options, env=env, wait=False)
    try:
        if refused:
            wait_until(lambda: bridge.output().count("trying again") >= 2,  # with back-off
                       what="a second attempt")
            assert bridge.process.poll() is None, bridge.output()
            assert "connected to" not in bridge.output()
            assert bridge.output().count("trying again") >= 2  # with back-off, not given up
            assert ("refused" in bridge.output()) == (not tls), bridge.output()
        else:
            bridge.wait_for_log("connected to")
            client = Client(broker, f"{PREFIX}/status", username="bridge", password=PASSWORD,
                            tls=tls)
            assert client.wait(f"{PREFIX}/status")[0].payload == b"online"
            client.close()
        if case == "command line":
            assert "visible to other users" in bridge.output()
            assert PASSWORD.encode() not in Path(f"/proc/{bridge.process.pid}/cmdline").read_bytes()
    finally:
        bridge.stop()
        broker.stop()
    assert PASSWORD not in bridge.output()


@pytest.mark.parametrize("arguments, message", [
    (["--event-qos", "3"], "--event-qos"),
    (["--units", "16"], "--units"),
    (["--units", "a"], "--units"),
    (["-p", "0"], "--port"),
    (["--prefix", "a/#"], "--prefix"),
    (["--prefix", "a/"], "--prefix"),
    (["--bogus"], "--bogus"),
    (["-P", "x"], "needs --username"),
    (["-u", "x", "--pw-file", "/nonexistent/pw"], "cannot read a password"),
    (["-u", "x", "-P", "y", "--pw-file", "/etc/hostname"], "excludes"),
    (["--cafile", "/nonexistent/ca.crt"], "cannot read /nonexistent/ca.crt"),
    (["--cafile", "/etc/hostname", "--cert", "/etc/hostname"], "--cert and --key go together"),
    (["--insecure"], "need --cafile or --capath"),
    (["--tls-version", "sslv3", "--cafile", "/etc/hostname"], "--tls-version"),
    (["--reconnect-min", "5", "--reconnect-max", "2"], "--reconnect-max"),
    (["--log-level", "loud"], "--log-level"),
])
def test_bad_arguments_exit_2(arguments, message):
    done = subprocess.run([BIN / "brevonix-mqtt", *arguments], capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 2, done
    assert message in done.stderr, done.stderr


def test_version():
    done = subprocess.run([BIN / "brevonix-mqtt", "--version"], capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 0 and done.stdout.startswith("brevonix-mqtt 1.")
