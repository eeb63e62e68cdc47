"""The web page's admission rule against the table of cases the gateway's rule is held to too, and
its look-up of a live local client's owner through the kernel."""
import os
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "web"))
from brevonix_web import admission  # noqa: E402

CASES = Path(__file__).resolve().parents[1] / "admission" / "cases.txt"


def numbers(text):
    return [] if text == "-" else [int(word) for word in text.split(",")]


def table():
    for line in CASES.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            yield line.split()


@pytest.mark.parametrize("row", list(table()), ids=" ".join)
def test_every_case_of_the_table(row):
    sock, place, uid, groups, users, admitted, station, checked, verdict = row
    peer = admission.Peer(sock, place, int(uid), "socket diagnostics unavailable")
    rules = admission.Rules(numbers(users), numbers(admitted), server_uid=500)
    decided = admission.decide(peer, numbers(groups), rules,
                               None if station == "-" else int(station), checked == "yes")
    assert ("admitted" if decided.admitted else "refused") == verdict
    assert bool(decided.why) != decided.admitted


def test_the_kernel_tells_a_live_socket_from_a_closed_one():
    """The owner of a connected loopback client is ours; once the client has closed its socket
    the kernel reports uid 0, and the look-up says closed, never live (root)."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = socket.create_connection(listener.getsockname())
        accepted, peer = listener.accept()
        with accepted:
            ours = accepted.getsockname()
            assert admission.find_peer(peer, ours) == admission.Peer("live", "loopback", os.geteuid())
            client.close()
            found = admission.find_peer(peer, ours)
            assert found.socket in ("closed", "none") and found.socket != "live"
            verdict = admission.decide(found, [], admission.Rules([], []), None, True)
            assert not verdict.admitted and "owner cannot be told" in verdict.why
