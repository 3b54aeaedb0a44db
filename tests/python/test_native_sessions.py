"""tavrel._native's sessions: TunnelSession against knxd and against a scripted gateway for each
fault, RouterSession sharing knxd's port, and discover."""

import gc
import os
import socket
import struct
import threading
import time

import pytest

from fault_gateway import (CONNECTIONSTATE_REQUEST, DISCONNECT_REQUEST, DISCONNECT_RESPONSE,
                           TUNNELLING_ACK, TUNNELLING_REQUEST, FaultGateway, frame, group_raw)
from tavrel import KnxTransportError, _native

TunnelSession = _native.TunnelSession
RouterSession = _native.RouterSession


def events_until(session, predicate, timeout: float = 5.0) -> list:
    """Events taken from `session` until `predicate(events)` holds or the session ends."""
    events = []
    deadline = time.monotonic() + timeout
    while not predicate(events) and time.monotonic() < deadline:
        batch = session.next(0.2)
        if batch is None:
            break
        events += batch
    return events


def telegrams(events) -> list:
    return [event for event in events if event[0] == "telegram"]


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def settled_threads() -> int:
    """The thread count once clients that earlier tests left in reference cycles (a refusal's
    traceback holding its frame) were collected and their threads are gone, so that none of them
    ends in the middle of a count."""
    gc.collect()
    count = native_threads()
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        time.sleep(0.1)
        if native_threads() == count:
            break
        count = native_threads()
    return count


def wait_until(predicate, timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


@pytest.fixture
def gateway():
    scripted = FaultGateway()
    yield scripted
    scripted.close()


def open_tunnel(gateway, **options) -> "_native.TunnelSession":
    return TunnelSession("127.0.0.1", gateway.port, **{"ack_timeout": 0.5, **options})


# -- against knxd --------------------------------------------------------------------------------

@pytest.fixture
def knxd_pair(shared_knxd):
    writer = TunnelSession("127.0.0.1", shared_knxd.port)
    listener = TunnelSession("127.0.0.1", shared_knxd.port)
    yield writer, listener
    writer.close()
    listener.close()


@pytest.mark.parametrize(
    "service,payload,small,expected",
    [
        ("write", b"\x01", True, b"\x01"),
        ("write", b"\x0c\x33", False, b"\x0c\x33"),
        ("response", b"\x3f", True, b"\x3f"),
        ("response", b"hello", False, b"hello"),
        ("read", None, False, None),
    ],
)
def test_a_telegram_reaches_another_tunnel_as_a_tuple(knxd_pair, service, payload, small, expected):
    writer, listener = knxd_pair
    before = time.time()
    writer.send(service, group_raw("1/2/3"), payload, small, 3.0)
    events = events_until(listener, lambda got: telegrams(got))
    (event,) = telegrams(events)
    kind, source, destination, heard_service, heard_payload, timestamp = event
    assert (kind, destination, heard_service, heard_payload) == (
        "telegram", group_raw("1/2/3"), service, expected)
    assert source != 0 and before - 1 <= timestamp <= time.time() + 1
    assert writer.stats["sent"] == 1 and listener.stats["received"] == 1


def test_our_own_writes_are_not_delivered(knxd_pair):
    writer, listener = knxd_pair
    writer.send("write", group_raw("1/2/4"), b"\x01", True, 3.0)
    assert telegrams(events_until(listener, telegrams))
    # The gateway's confirmation of our write reached the writer and was not an event.
    assert writer.next(0.5) == []
    assert writer.stats["received"] == 0


def test_close_is_idempotent_ends_next_and_leaves_no_thread(shared_knxd):
    baseline = settled_threads()
    session = TunnelSession("127.0.0.1", shared_knxd.port)
    assert session.connected and native_threads() == baseline + 1
    woken = []
    waiter = threading.Thread(target=lambda: woken.append(session.next(30.0)))
    waiter.start()
    time.sleep(0.1)
    session.close()
    waiter.join(timeout=5)
    assert woken == [None] and not waiter.is_alive()
    session.close()
    assert not session.connected and session.next(0.0) is None
    # A joined thread's task can linger in /proc for a moment after join returns.
    assert wait_until(lambda: native_threads() == baseline)
    with pytest.raises(KnxTransportError) as refused:
        session.send("write", 1, b"\x01", True, 1.0)
    assert refused.value.code == "transport/closed"


def test_many_sessions_opened_and_closed_leave_no_descriptor_behind(shared_knxd):
    threads = settled_threads()
    descriptors = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        TunnelSession("127.0.0.1", shared_knxd.port).close()
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert wait_until(lambda: native_threads() == threads)


@pytest.mark.parametrize(
    "arguments,error,text",
    [
        (("jump", 1, b"\x01", True, 1.0), ValueError, "service must be"),
        (("write", 0x10000, b"\x01", True, 1.0), ValueError, "raw 16-bit"),
        (("write", 1, b"\x40", True, 1.0), ValueError, "at most 0x3F"),
        (("write", 1, b"\x01\x02", True, 1.0), ValueError, "one octet"),
        (("write", 1, b"", False, 1.0), ValueError, "1 to 253 octets"),
        (("write", 1, None, False, 1.0), ValueError, "needs a payload"),
        (("read", 1, b"\x01", False, 1.0), ValueError, "no payload"),
        (("write", 1, b"\x01"), TypeError, "missing required argument 'small'"),
    ],
)
def test_send_refuses_what_is_not_a_group_telegram(gateway, arguments, error, text):
    session = open_tunnel(gateway)
    try:
        with pytest.raises(error, match=text):
            session.send(*arguments)
        assert gateway.heard(TUNNELLING_REQUEST) == []
    finally:
        session.close()


# -- scripted gateway ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "status,code",
    [
        (0x22, "transport/connection-type"),
        (0x23, "transport/connection-option"),
        (0x24, "transport/no-more-connections"),
        (0x25, "transport/no-more-unique-connections"),
        (0x29, "transport/tunnelling-layer"),
        (0x26, "transport/gateway-status"),
    ],
)
def test_a_refused_connect_names_its_cause(gateway, status, code):
    gateway.connect_statuses = [status]
    with pytest.raises(KnxTransportError) as refused:
        open_tunnel(gateway)
    assert refused.value.code == code
    assert f"0x{status:02x}" in str(refused.value)


def test_an_unanswered_connect_times_out(gateway):
    gateway.silence()
    with pytest.raises(KnxTransportError) as refused:
        open_tunnel(gateway, connect_timeout=0.3)
    assert refused.value.code == "transport/timeout"


def test_the_gateways_disconnect_is_answered_and_ends_the_session(gateway):
    session = open_tunnel(gateway)
    channel = session.channel
    gateway.push_disconnect_request()
    assert wait_until(lambda: gateway.heard(DISCONNECT_RESPONSE) or gateway.services().count(0x020A))
    assert gateway.heard(DISCONNECT_RESPONSE) == [
        bytes([0x06, 0x10, 0x02, 0x0A, 0x00, 0x08, channel, 0x00])]
    # Lost before the answer left: the next write is refused without touching the socket.
    assert not session.connected
    with pytest.raises(KnxTransportError) as refused:
        session.send("write", 1, b"\x01", True, 1.0)
    assert refused.value.code == "transport/not-connected"
    events = events_until(session, lambda got: False, timeout=2.0)
    assert [kind for kind, *_ in events] == ["lost"]
    assert events[0][1].code == "transport/disconnected-by-gateway"
    assert session.next(0.0) is None
    session.close()
    assert gateway.heard(TUNNELLING_REQUEST) == [] and gateway.heard(DISCONNECT_REQUEST) == []


def test_a_disconnect_for_another_channel_is_answered_and_changes_nothing(gateway):
    session = open_tunnel(gateway)
    other = (session.channel + 1) % 256
    gateway.push_disconnect_request(other)
    assert wait_until(lambda: gateway.heard(DISCONNECT_RESPONSE))
    assert gateway.heard(DISCONNECT_RESPONSE) == [
        bytes([0x06, 0x10, 0x02, 0x0A, 0x00, 0x08, other, 0x21])]
    assert session.connected
    session.send("write", 1, b"\x01", True, 2.0)
    assert session.next(0.2) == []
    session.close()


def test_a_repeated_request_is_acknowledged_again_and_delivered_once(gateway):
    session = open_tunnel(gateway)
    sequence, datagram = gateway.group_write_datagram("1/2/3", 1)
    gateway.send_raw(datagram)
    assert wait_until(lambda: (session.channel, sequence) in gateway.acks_from_client)
    gateway.send_raw(datagram)
    assert wait_until(lambda: gateway.acks_from_client.count((session.channel, sequence)) == 2)
    assert gateway.push_group_write_acknowledged("1/2/4", 2)
    events = events_until(session, lambda got: len(got) >= 2)
    assert [(event[2], event[4]) for event in events] == [
        (group_raw("1/2/3"), b"\x01"), (group_raw("1/2/4"), b"\x02")]
    assert session.stats["repeats"] == 1 and session.stats["received"] == 2
    session.close()


def test_a_flood_loses_nothing_while_the_monitor_has_room(gateway):
    session = open_tunnel(gateway, monitor_capacity=4096)
    for value in range(2000):
        assert gateway.push_group_write_acknowledged("1/2/3", value & 0x3F)
    assert session.stats == {"sent": 0, "received": 2000, "repeats": 0, "dropped": 0,
                             "withheld": 0}
    events = events_until(session, lambda got: len(got) >= 2000)
    assert [event[4][0] for event in events] == [value & 0x3F for value in range(2000)]
    session.close()


def test_a_full_monitor_withholds_the_ack_then_acknowledges_and_reports_the_drop(gateway):
    session = open_tunnel(gateway, monitor_capacity=4, ack_timeout=0.4)
    for value in range(4):
        assert gateway.push_group_write_acknowledged("1/2/3", value)
    sequence, datagram = gateway.group_write_datagram("1/2/3", 9)
    pushed = time.monotonic()
    gateway.send_raw(datagram)
    assert wait_until(lambda: (session.channel, sequence) in gateway.acks_from_client)
    acked = next(at for at, heard in gateway.datagrams
                 if heard[2:4] == b"\x04\x21" and heard[8] == sequence)
    # Withheld for half the ack timeout (0.2 s): the gateway would have repeated meanwhile.
    assert acked - pushed >= 0.15
    assert session.stats["withheld"] == 1 and session.stats["dropped"] == 1
    events = events_until(session, lambda got: len(got) >= 5)
    assert [event[0] for event in events] == ["telegram"] * 4 + ["dropped"]
    assert events[-1] == ("dropped", 1)
    # Room again: the next telegram is delivered at once.
    assert gateway.push_group_write_acknowledged("1/2/4", 5)
    assert [event[2] for event in events_until(session, telegrams)] == [group_raw("1/2/4")]
    session.close()


def test_a_withheld_request_is_delivered_once_the_consumer_makes_room(gateway):
    session = open_tunnel(gateway, monitor_capacity=2, ack_timeout=1.0)
    for value in range(2):
        assert gateway.push_group_write_acknowledged("1/2/3", value)
    sequence, datagram = gateway.group_write_datagram("1/2/3", 7)
    gateway.send_raw(datagram)
    assert wait_until(lambda: session.stats["withheld"] == 1)
    assert (session.channel, sequence) not in gateway.acks_from_client
    first = session.next(1.0)
    assert wait_until(lambda: (session.channel, sequence) in gateway.acks_from_client)
    events = first + events_until(session, lambda got: len(got) >= 1)
    assert [event[4] for event in events] == [b"\x00", b"\x01", b"\x07"]
    assert session.stats["dropped"] == 0
    session.close()


def test_an_unacknowledged_request_is_repeated_once_then_the_tunnel_is_lost(gateway):
    session = open_tunnel(gateway, ack_timeout=0.2)
    gateway.acknowledging = False
    with pytest.raises(KnxTransportError) as refused:
        session.send("write", group_raw("1/2/3"), b"\x01", True, 5.0)
    assert refused.value.code == "transport/ack-timeout"
    requests = gateway.heard(TUNNELLING_REQUEST)
    assert len(requests) == 2 and requests[0] == requests[1]
    assert not session.connected
    events = events_until(session, lambda got: False, timeout=1.0)
    assert [(kind, error.code) for kind, error in events] == [("lost", "transport/ack-timeout")]
    with pytest.raises(KnxTransportError) as again:
        session.send("write", group_raw("1/2/3"), b"\x01", True, 1.0)
    assert again.value.code == "transport/not-connected"
    assert len(gateway.heard(TUNNELLING_REQUEST)) == 2
    session.close()


@pytest.mark.parametrize(
    "answer,code,requests",
    [
        (0x21, "transport/heartbeat-status", 1),
        (None, "transport/heartbeat-timeout", 3),
    ],
)
def test_a_failed_heartbeat_loses_the_tunnel(gateway, answer, code, requests):
    gateway.heartbeat_status = answer
    session = open_tunnel(gateway, heartbeat=0.2)
    events = events_until(session, lambda got: any(event[0] == "lost" for event in got))
    assert [(kind, error.code) for kind, error in events] == [("lost", code)]
    if answer is not None:
        assert "0x21" in str(events[0][1])
    assert not session.connected
    assert len(gateway.heard(CONNECTIONSTATE_REQUEST)) == requests
    session.close()


def test_an_answered_heartbeat_keeps_the_tunnel(gateway):
    session = open_tunnel(gateway, heartbeat=0.1)
    assert wait_until(lambda: len(gateway.heard(CONNECTIONSTATE_REQUEST)) >= 4)
    assert session.connected and session.next(0.0) == []
    session.close()


def test_close_wakes_a_waiting_send_and_disconnects(gateway):
    session = open_tunnel(gateway, ack_timeout=5.0)
    gateway.acknowledging = False
    outcome = []

    def send():
        try:
            session.send("write", 1, b"\x01", True, 10.0)
        except KnxTransportError as error:
            outcome.append(error.code)

    sender = threading.Thread(target=send)
    sender.start()
    assert wait_until(lambda: gateway.heard(TUNNELLING_REQUEST))
    session.close()
    sender.join(timeout=5)
    assert outcome == ["transport/closed"]
    assert len(gateway.heard(DISCONNECT_REQUEST)) == 1


# -- routing -------------------------------------------------------------------------------------

def test_a_router_shares_knxds_port_and_hears_tunnelled_writes(knxd):
    router = RouterSession("224.0.23.12", knxd.port, local_ip="127.0.0.1", loopback=True,
                           source="1.1.250")
    tunnel = TunnelSession("127.0.0.1", knxd.port)
    try:
        tunnel.send("write", group_raw("1/2/5"), b"\x0c\x33", False, 3.0)
        heard = telegrams(events_until(router, telegrams))
        assert [(event[2], event[3], event[4]) for event in heard] == [
            (group_raw("1/2/5"), "write", b"\x0c\x33")]
        router.send("write", group_raw("1/2/6"), b"\x01", True, 1.0)
        heard = telegrams(events_until(tunnel, telegrams))
        assert [(event[1], event[2], event[4]) for event in heard] == [
            (0x11FA, group_raw("1/2/6"), b"\x01")]
        # Our own datagram was looped back to this host, and not to us.
        assert router.next(0.3) == []
        assert router.stats == {"sent": 1, "received": 1, "dropped": 0}
    finally:
        tunnel.close()
        router.close()


def test_a_full_router_monitor_reports_the_drop_at_once():
    port = free_port()
    listener = RouterSession("239.1.1.7", port, local_ip="127.0.0.1", monitor_capacity=3)
    sender = RouterSession("239.1.1.7", port, local_ip="127.0.0.1", loopback=True)
    try:
        for value in range(5):
            sender.send("write", group_raw("1/2/3"), bytes([value]), True, 1.0)
        assert wait_until(lambda: listener.stats["dropped"] == 2)
        events = events_until(listener, lambda got: len(got) >= 4)
        assert events[3] == ("dropped", 2)
        assert [event[4] for event in events[:3]] == [b"\x00", b"\x01", b"\x02"]
        assert listener.connected
    finally:
        sender.close()
        listener.close()
    assert not listener.connected and listener.next(0.0) is None


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- discovery -----------------------------------------------------------------------------------

def test_discovery_finds_knxd_by_target_and_by_group(shared_knxd):
    for target in [("127.0.0.1", shared_knxd.port), ("224.0.23.12", shared_knxd.port)]:
        gateways, skipped = _native.discover(1.0, "127.0.0.1", target)
        assert skipped == []
        (found,) = gateways
        assert (found["name"], found["individual_address"]) == ("tavrel-test", "0.0.1")
        assert found["port"] == shared_knxd.port and found["multicast"] == "224.0.23.12"
        assert found["services"][4] >= 1  # tunnelling


def search_response(port: int, name: bytes = b"scripted", multicast=(224, 0, 23, 12),
                    families: bytes = bytes([0x06, 0x02, 0x02, 0x01, 0x04, 0x02])) -> bytes:
    hpai = bytes([0x08, 0x01, 127, 0, 0, 1]) + struct.pack(">H", port)
    device = bytes([0x36, 0x01, 0x02, 0x00]) + struct.pack(">H", 0x1105) + b"\x00\x00"
    device += bytes.fromhex("00fa12345678") + bytes(multicast) + bytes.fromhex("00246d010203")
    device += name.ljust(30, b"\x00")
    return frame(0x0202, hpai + device + families)


class Responder:
    """Answers each SEARCH_REQUEST with the scripted datagrams, to the announced endpoint."""

    def __init__(self, answers):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.answers = answers(self.port)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        datagram, _ = self.socket.recvfrom(1024)
        reply_to = (socket.inet_ntoa(datagram[8:12]), struct.unpack(">H", datagram[12:14])[0])
        for answer in self.answers:
            self.socket.sendto(answer, reply_to)

    def close(self):
        self.thread.join(timeout=5)
        self.socket.close()


def test_discovery_skips_garbage_and_keeps_the_valid_answer_once():
    responder = Responder(lambda port: [
        b"garbage",
        frame(0x0202, bytes([0x08, 0x01, 127, 0, 0, 1, 0x0E, 0x57])),  # no device information
        search_response(port, families=bytes([0x08, 0x02, 0x02, 0x01])),  # DIB longer than sent
        frame(0x0206, bytes([1, 0])),  # a connect response, not a search response
        search_response(port, name="Caf\xe9".encode("latin-1"), multicast=(0, 0, 0, 0)),
        search_response(port, name=b"second copy"),
    ])
    try:
        gateways, skipped = _native.discover(1.0, None, ("127.0.0.1", responder.port))
    finally:
        responder.close()
    assert gateways == [{
        "host": "127.0.0.1", "port": responder.port, "name": "Café",
        "individual_address": "1.1.5", "mac": "00:24:6d:01:02:03", "serial": "00fa12345678",
        "multicast": None, "services": {2: 1, 4: 2},
    }]
    sender = f"127.0.0.1:{responder.port}"
    assert [(who, reason.split(":")[0].split(" (")[0]) for who, reason in skipped] == [
        (sender, "not a KNXnet/IP datagram"),
        (sender, "no device information DIB"),
        (sender, "invalid DIB length"),
        (sender, "not a search response"),
    ]
