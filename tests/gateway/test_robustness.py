"""Bad frames, silent clients and floods: the gateway keeps serving and keeps its resources."""
import socket
import struct
import time

from conftest import Gateway

READ_PORTS = struct.pack(">HHHBBHH", 1, 0, 6, 1, 4, 0, 6)


def read_ports(port) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(READ_PORTS)
        return connection.recv(260)


def test_garbage_truncated_and_silent_clients_hurt_nobody_else(simulated_units):
    gateway = Gateway("--idle-timeout", 2)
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
            assert read_ports(gateway.port)[7] == 4  # answered, and at once
            assert time.monotonic() - started < 2
        silent.settimeout(10)
        assert silent.recv(1) == b""  # dropped after its idle time
        silent.close()
    finally:
        assert gateway.process.poll() is None, "the gateway died"
        gateway.stop()


def test_a_flood_of_connections_leaves_memory_and_descriptors_as_they_were(simulated_units):
    gateway = Gateway()
    try:
        read_ports(gateway.port)  # the unit is open and every lazy allocation made
        time.sleep(0.3)
        memory, descriptors = gateway.resident_kib(), gateway.descriptors()
        for round_ in range(200):
            connection = socket.create_connection(("127.0.0.1", gateway.port))
            if round_ % 2:
                connection.sendall(READ_PORTS[:5])  # half a frame, then gone
            connection.close()
        assert read_ports(gateway.port)[7] == 4
        deadline = time.monotonic() + 10
        while gateway.descriptors() > descriptors and time.monotonic() < deadline:
            time.sleep(0.1)
        assert gateway.descriptors() == descriptors
        assert gateway.resident_kib() - memory < 2048, (memory, gateway.resident_kib())
    finally:
        gateway.stop()
