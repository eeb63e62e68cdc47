"""Bad frames, slow, silent and greedy clients, floods: the gateway keeps serving, keeps its
resources, and frees a client's slot when the client ends or fails its limits."""
import socket
import struct
import threading
import time

import pytest

from conftest import Gateway

READ_PORTS = struct.pack(">HHHBBHH", 1, 0, 6, 1, 4, 0, 6)
REQUEST_LIMIT_S = 5  # a request must arrive and its reply go within this time of the gateway
#                      reading its first byte


def read_ports(port) -> bytes:
    """The reply to a read of the six ports; b"" when the gateway closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(READ_PORTS)
        try:
            return connection.recv(260)
        except ConnectionResetError:
            return b""


def frame(transaction: int, unit_id: int, pdu: bytes, protocol=0, length=None) -> bytes:
    length = len(pdu) + 1 if length is None else length
    return struct.pack(">HHHB", transaction, protocol, length, unit_id) + pdu


def read_reply(connection) -> bytes:
    """One whole reply, by its header; b"" when the gateway closed the connection instead."""
    data = b""
    while len(data) < 7 or len(data) < 6 + struct.unpack(">H", data[4:6])[0]:
        wanted = 7 - len(data) if len(data) < 7 else 6 + struct.unpack(">H", data[4:6])[0] - len(data)
        try:
            chunk = connection.recv(wanted)  # no further: the next reply is the next call's
        except ConnectionResetError:
            return b""
        if not chunk:
            return b""
        data += chunk
    return data


def closed_within(connection, seconds) -> bool:
    """Whether the gateway ends the connection within `seconds` (what it sends is drained)."""
    connection.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not connection.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


# Well before the silent client's idle time runs out, on a machine however busy.
ANSWERED_WITHIN_S = 8


def test_garbage_truncated_and_silent_clients_hurt_nobody_else(simulated_units):
    gateway = Gateway("--idle-timeout", ANSWERED_WITHIN_S + 2)
    try:
        silent = socket.create_connection(("127.0.0.1", gateway.port))  # sends nothing
        for bad in (b"\xff" * 300, b"\x00\x01\x00", READ_PORTS[:9], b"GET / HTTP/1.0\r\n\r\n",
                    struct.pack(">HHHBB", 1, 0, 255, 1, 3) + b"\x00" * 10):
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
                connection.sendall(bad)
                connection.shutdown(socket.SHUT_WR)
                connection.settimeout(10)
                try:
                    connection.recv(260)
                except (ConnectionResetError, socket.timeout):
                    pass
            started = time.monotonic()
            assert read_ports(gateway.port)[7] == 4  # answered, not after the silent one's time
            assert time.monotonic() - started < ANSWERED_WITHIN_S
        silent.settimeout(60)
        assert silent.recv(1) == b""  # dropped after its idle time
        silent.close()
    finally:
        assert gateway.process.poll() is None, "the gateway died"
        gateway.stop()


# Frames whose header is no Modbus TCP: the connection ends unanswered.
@pytest.mark.parametrize("name, bad", [
    ("protocol identifier not 0", frame(5, 1, b"\x03\x00\x00\x00\x01", protocol=0x1234)),
    ("length field 0", frame(5, 1, b"", length=0)),
    ("length field without a function", frame(5, 1, b"", length=1)),
    ("length field over the largest frame", frame(5, 1, b"\x03\x00\x00\x00\x01", length=300)),
])
def test_a_header_that_is_no_modbus_ends_the_connection(gateway, name, bad):
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        connection.sendall(bad)
        assert read_reply(connection) == b"", name
    assert read_ports(gateway.port)[7] == 4


# Frames the header delimits whose PDU the gateway refuses: the exception, and the next request on
# the same connection answered in step, with its own transaction identifier.
@pytest.mark.parametrize("name, pdu, exception", [
    ("unknown function with data", b"\x41" + bytes(range(20)), 1),
    ("FC 43 of another MEI type with data", b"\x2b\x0d\x01\x00\x05\x06", 1),
    ("FC 8 of an unknown sub-function with data", b"\x08\x00\x63\x12\x34\x56", 1),
    ("FC 3 with more bytes than it takes", b"\x03\x00\x00\x00\x01" + b"\x00" * 194, 3),
    ("FC 3 with fewer bytes than it takes", b"\x03\x00\x00", 3),
    ("FC 16 whose byte count disagrees", b"\x10\x00\x01\x00\x02\x04\x00\x01\x00", 3),
    ("FC 43/14 with a trailing byte", b"\x2b\x0e\x01\x00\x00", 3),
])
def test_the_length_field_governs_the_frame(gateway, name, pdu, exception):
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        connection.sendall(frame(0x1111, 1, pdu) + frame(0x2222, 1, b"\x03\x00\x01\x00\x01"))
        first, second = read_reply(connection), read_reply(connection)
    assert first == frame(0x1111, 1, bytes([pdu[0] | 0x80, exception])), name
    assert second[:2] == b"\x22\x22" and second[7:9] == b"\x03\x02", name  # FC 3, two bytes


def start_slow_sender(port):
    """Sends a request one byte a second: it would take 11 s to arrive whole."""
    connection = socket.create_connection(("127.0.0.1", port))

    def trickle():
        try:
            for byte in READ_PORTS[:-1]:
                connection.send(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass  # dropped, as it should be
    threading.Thread(target=trickle, daemon=True).start()
    return connection


def start_pipeliner(port, requests, receive_buffer=None):
    """Sends `requests` requests at once and never reads a reply."""
    connection = socket.socket()
    if receive_buffer:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    connection.connect(("127.0.0.1", port))
    # FC 8, return query data: the largest frames both ways, answered without the unit.
    request = frame(9, 1, b"\x08\x00\x00" + bytes(250))

    def flood():
        try:
            connection.sendall(request * requests)
        except OSError:
            pass
    threading.Thread(target=flood, daemon=True).start()
    return connection


# Clients that would hold their slot: each must lose it within its limit, and the next client
# (over --max-clients 1) be served. The idle limit counts from the last complete exchange, the
# request limit from the gateway's read of a request's first byte to its reply sent.
@pytest.mark.parametrize("name, start, limit_s, why", [
    ("silent after connecting", lambda port: socket.create_connection(("127.0.0.1", port)), 2,
     "idle for 2 s"),
    ("one byte a second", start_slow_sender, REQUEST_LIMIT_S,
     "a request took over 5 s to arrive"),
    ("pipelines and stops reading, replies fit", lambda port: start_pipeliner(port, 200), 2,
     "idle for 2 s"),
    ("pipelines and never reads, replies do not fit",
     lambda port: start_pipeliner(port, 60_000, receive_buffer=4096), 2 + REQUEST_LIMIT_S,
     "its reply could not be sent within 5 s"),
])
def test_a_client_that_hogs_its_slot_loses_it(simulated_units, name, start, limit_s, why):
    gateway = Gateway("--max-clients", 1, "--idle-timeout", 2)
    try:
        hog = start(gateway.port)
        time.sleep(0.5)
        assert read_ports(gateway.port) == b"", f"{name}: a second client was served at once"
        started = time.monotonic()
        deadline = started + limit_s + 30
        while time.monotonic() < deadline:
            reply = read_ports(gateway.port)
            if reply:
                break
            time.sleep(0.25)
        assert reply and reply[7] == 4, f"{name}: the slot was never freed"
        hog.close()
        assert gateway.process.poll() is None
    finally:
        out = gateway.stop()
    assert "closed 127.0.0.1: " + why in out, out


def test_a_slow_sender_is_never_answered(simulated_units):
    gateway = Gateway("--idle-timeout", 2)
    try:
        slow = start_slow_sender(gateway.port)
        started = time.monotonic()
        assert closed_within(slow, 30)  # the request is never whole: only its limit ends it
        assert time.monotonic() - started >= REQUEST_LIMIT_S - 0.1  # not before the limit
        slow.close()
    finally:
        out = gateway.stop()
    assert f"took over {REQUEST_LIMIT_S} s to arrive" in out, out


def test_a_request_sent_ahead_counts_from_the_gateway_reading_it(simulated_units):
    """Request B waits in the connection while request A takes 3.5 s in the unit (well within
    the unit's 5 s transfer limit); B's rest comes 5.5 s after B's first byte was sent, but well
    within 5 s of the gateway reading that byte."""
    gateway = Gateway("--idle-timeout", 30)
    try:
        request_b = frame(2, 1, READ_PORTS[7:])
        with socket.create_connection(("127.0.0.1", gateway.port), timeout=20) as connection:
            connection.sendall(frame(9, 1, READ_PORTS[7:]))  # the unit is open before the stall
            assert read_reply(connection)[7] == 4
            simulated_units.control("fault", 0, "stall", "any", 3500, 1)
            connection.sendall(frame(1, 1, READ_PORTS[7:]))
            time.sleep(1.5)  # A is read and stalls in the unit
            connection.sendall(request_b[:3])
            time.sleep(5.5)
            connection.sendall(request_b[3:])
            replies = [read_reply(connection), read_reply(connection)]
        assert [struct.unpack(">H", reply[:2])[0] for reply in replies] == [1, 2], replies
        assert [reply[7] for reply in replies] == [4, 4], replies  # both answered, no exception
    finally:
        out = gateway.stop()
    assert "took over" not in out, out


def test_clients_that_reconnect_at_once_are_never_refused(simulated_units):
    gateway = Gateway("--max-clients", 1)
    try:
        unanswered = 0
        for transaction in range(2000):
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
                connection.sendall(frame(transaction, 1, b"\x04\x00\x00\x00\x01"))
                reply = read_reply(connection)
                if reply[:2] != struct.pack(">H", transaction) or reply[7] != 4:
                    unanswered += 1
        assert unanswered == 0
    finally:
        out = gateway.stop()
    assert "clients already" not in out


def test_a_flood_of_connections_leaves_memory_and_descriptors_as_they_were(simulated_units):
    gateway = Gateway()
    try:
        read_ports(gateway.port)  # the unit is open and every lazy allocation made
        gateway.wait_no_clients()
        memory, descriptors = gateway.resident_kib(), gateway.descriptors()
        for round_ in range(200):
            connection = socket.create_connection(("127.0.0.1", gateway.port))
            if round_ % 2:
                connection.sendall(READ_PORTS[:5])  # half a frame, then gone
            connection.close()
        assert read_ports(gateway.port)[7] == 4
        gateway.wait_no_clients()
        deadline = time.monotonic() + 30  # a client reset before it was read is closed later
        while gateway.descriptors() > descriptors and time.monotonic() < deadline:
            time.sleep(0.1)
        assert gateway.descriptors() == descriptors
        assert gateway.resident_kib() - memory < 2048, (memory, gateway.resident_kib())
    finally:
        gateway.stop()
