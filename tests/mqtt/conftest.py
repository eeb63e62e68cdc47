"""brevonix-mqtt against a real mosquitto broker, the real simulated driver and real clients."""
import getpass
import json
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import paho.mqtt.client as paho
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from brevonix.testing import SimulatedUnits

from suite_support import BIN, free_port, wait_listening, wait_until
# The fixture's driver is the one beside the bridge unless told otherwise.
os.environ.setdefault("BREVONIX_UNITSIM", str(BIN / "brevonix-unitsim"))
PREFIX = "test/station"


class Units(SimulatedUnits):
    """The simulated driver serving some units in a namespace of the test's own."""

    def __init__(self, namespace: Path, units):
        namespace.mkdir(mode=0o700)
        super().__init__(namespace, list(units))

    def drive(self, unit, port, value):
        self.control("input", unit, port, value)


class Broker:
    """mosquitto on a free loopback port, with a configuration file written for the test."""

    def __init__(self, folder: Path, users=None, tls=None, extra=()):
        self.folder = folder
        self.port = free_port()
        self.tls = tls
        lines = [f"listener {self.port} 127.0.0.1",
                 f"user {getpass.getuser()}",  # stays the test's user when run as root
                 "persistence true", f"persistence_location {folder}/",
                 "autosave_interval 3600"]
        if users:
            passwords = folder / "passwords"
            for index, (name, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if index == 0 else []) +
                               [str(passwords), name, password], check=True, capture_output=True)
            passwords.chmod(0o600)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines.append("allow_anonymous true")
        if tls:
            lines += [f"cafile {tls.ca}", f"certfile {tls.server_cert}",
                      f"keyfile {tls.server_key}"]
            if getattr(tls, "require_certificate", False):
                lines.append("require_certificate true")
        self.config = folder / "mosquitto.conf"
        self.config.write_text("\n".join(lines + list(extra)) + "\n")
        self.log = folder / "broker.log"
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", str(self.config)],
                                        stdout=open(self.log, "a"), stderr=subprocess.STDOUT)
        wait_listening(self.port, self.process, "the broker", self.log.read_text)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None


class Bridge:
    """brevonix-mqtt with its output in a file the test can read while it runs."""

    def __init__(self, units: Units, broker: Broker, *options, env=None, wait=True):
        self.log = broker.folder / f"bridge-{time.monotonic_ns()}.log"
        arguments = [str(BIN / "brevonix-mqtt"), "-p", str(broker.port), "--prefix", PREFIX,
                     "--reconnect-min", "1", "--reconnect-max", "2", *map(str, options)]
        with open(self.log, "w") as out:
            self.process = subprocess.Popen(arguments, env=dict(units.env, **(env or {})),
                                            stdout=out, stderr=subprocess.STDOUT)
        if wait:
            self.wait_for_log("connected to")

    def output(self) -> str:
        return self.log.read_text()

    def wait_for_log(self, text, timeout=30.0):
        def seen():
            assert self.process.poll() is None, self.output()
            return text in self.output()
        wait_until(seen, timeout, what=f"'{text}' in the bridge's log")

    def stop(self, sig=signal.SIGTERM) -> int:
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=15)


class Client:
    """A paho-mqtt (MQTT 5) client that records what it receives."""

    def __init__(self, broker: Broker, *topics, client_id="", clean_start=True, qos=1,
                 username=None, password=None, tls=None):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.acknowledged = threading.Semaphore(0)
        self.client = paho.Client(client_id=client_id, protocol=paho.MQTTv5)
        if username:
            self.client.username_pw_set(username, password)
        if tls:
            client_cert = getattr(tls, "client_cert", None)
            self.client.tls_set(ca_certs=str(tls.ca), certfile=client_cert and str(client_cert),
                                keyfile=client_cert and str(tls.client_key))
        self.client.on_message = self._received
        self.topics = topics
        self.qos = qos

        def connected(client, userdata, flags, reason, properties):
            for topic in self.topics:
                client.subscribe(topic, qos=self.qos)
            self.subscribed.set()
        self.client.on_connect = connected
        self.client.on_subscribe = lambda *args: self.acknowledged.release()
        properties = Properties(PacketTypes.CONNECT)
        properties.SessionExpiryInterval = 0 if clean_start else 3600
        self.client.reconnect_delay_set(1, 1)
        self.client.connect("127.0.0.1", broker.port, clean_start=clean_start,
                            properties=properties)
        self.client.loop_start()
        assert self.subscribed.wait(30), "the client did not connect"
        for topic in self.topics:  # the subscriptions are in place once the broker says so
            assert self.acknowledged.acquire(timeout=30), f"no subscription to {topic}"

    def _received(self, client, userdata, message):
        with self.lock:
            self.messages.append(message)

    def received(self, topic):
        with self.lock:
            return [m for m in self.messages if m.topic == topic]

    def payloads(self, topic):
        return [m.payload.decode() for m in self.received(topic)]

    def wait(self, topic, count=1, timeout=30.0):
        wait_until(lambda: len(self.received(topic)) >= count, timeout,
                   what=f"{count} messages on {topic}")
        return self.received(topic)

    def events(self, topic):
        """The JSON events received on `topic`, each `seq` once, in the order they first came.
        QoS 1 may deliver a message again (a broker stopped before it had this client's
        acknowledgement sends it again after its restart); a subscriber drops the repeat by its
        `seq`. A repeat must be a copy of the event it repeats, and the first copies must come in
        the order of their `seq`."""
        first = {}
        for message in self.received(topic):
            event = json.loads(message.payload)
            seen = first.setdefault(event["seq"], event)
            assert seen == event, f"seq {event['seq']} came again with other content: {event}"
        seqs = list(first)
        assert seqs == sorted(seqs), f"events out of order: seq {seqs}"
        return list(first.values())

    def wait_events(self, topic, count, timeout=30.0):
        wait_until(lambda: len(self.events(topic)) >= count, timeout,
                   what=f"{count} distinct events on {topic}")
        return self.events(topic)

    def publish(self, topic, payload, response_topic=None, correlation=None):
        properties = None
        if response_topic:
            properties = Properties(PacketTypes.PUBLISH)
            properties.ResponseTopic = response_topic
            if correlation is not None:
                properties.CorrelationData = correlation
        self.client.publish(topic, payload, qos=1, properties=properties).wait_for_publish(30)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def units(request, tmp_path):
    marker = request.node.get_closest_marker("units")
    served = Units(tmp_path / "ns", marker.args if marker else [0])
    yield served
    served.stop()


@pytest.fixture
def broker(tmp_path):
    started = Broker(tmp_path)
    yield started
    started.stop()


@pytest.fixture
def start_bridge(units):
    """Starts bridges on the test's units; each is stopped after the test, whatever its outcome."""
    started = []

    def start(broker, *options, **keywords):
        started.append(Bridge(units, broker, *options, **keywords))
        return started[-1]
    yield start
    for bridge in started:
        bridge.stop()


@pytest.fixture
def bridge(units, broker):
    started = Bridge(units, broker)
    yield started
    started.stop()


def pytest_configure(config):
    config.addinivalue_line("markers", "units(*numbers): the units the simulated driver serves")
