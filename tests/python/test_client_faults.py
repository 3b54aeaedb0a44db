"""tavrel.Tunnel against a scripted gateway (fault_gateway.py) that misbehaves the ways real
gateways do: heartbeats refused or unanswered, disconnects for our channel and for another,
reconnects refused, outages longer than a write's patience, floods faster than a consumer."""

import logging
import struct
import threading
import time

import pytest

import tavrel
from fault_gateway import (
    CONNECT_REQUEST,
    CONNECT_RESPONSE,
    CONNECTIONSTATE_REQUEST,
    CONNECTIONSTATE_RESPONSE,
    DISCONNECT_REQUEST,
    DISCONNECT_RESPONSE,
    TUNNELLING_REQUEST,
    FaultGateway,
    frame,
)

HEARTBEAT = 0.3


class ReconnectGateway(FaultGateway):
    """A FaultGateway whose heartbeat answers and connect answers the test chooses."""

    def __init__(self):
        self.heartbeat_status = 0x00  # None: leave heartbeats unanswered
        self.connect_refusals = []  # statuses for the next CONNECT_REQUESTs
        super().__init__()

    def _answer(self, service, body, sender):
        if service == CONNECT_REQUEST and self.connect_refusals:
            status = self.connect_refusals.pop(0)
            self.socket.sendto(frame(CONNECT_RESPONSE, bytes([0, status])), sender)
        elif service == CONNECTIONSTATE_REQUEST:
            if self.heartbeat_status is not None:
                self.socket.sendto(frame(CONNECTIONSTATE_RESPONSE, bytes([body[0], self.heartbeat_status])),
                                   sender)
        else:
            super()._answer(service, body, sender)

    def count(self, service):
        return self.services().count(service)

    def disconnect(self, channel):
        hpai = bytes([0x08, 0x01, 127, 0, 0, 1]) + struct.pack(">H", self.port)
        self.send_raw(frame(DISCONNECT_REQUEST, bytes([channel, 0x00]) + hpai), self.clients[max(self.clients)])


@pytest.fixture
def gateway():
    scripted = ReconnectGateway()
    yield scripted
    scripted.close()


def tunnel(gateway, **options):
    return tavrel.Tunnel("127.0.0.1", gateway.port, **{"heartbeat": HEARTBEAT, "ack_timeout": 0.3,
                                                        **options})


def recorder(knx):
    states = []
    knx.on_state(states.append)
    return states


@pytest.mark.parametrize("fault", ["heartbeat refused 0x21", "heartbeat unanswered",
                                   "disconnect for our channel"])
def test_a_lost_connection_is_reconnected_and_the_subscription_carries_on(gateway, fault):
    knx = tunnel(gateway, read_on_connect=["1/2/3"])
    states = recorder(knx)
    seen = []
    knx.subscribe(seen.append)
    channel, _ = gateway.latest_client()
    assert gateway.wait_for(lambda: gateway.count(TUNNELLING_REQUEST) == 1)
    time.sleep(0.1)  # the read's acknowledgement reaches the tunnel before the fault
    if fault == "heartbeat refused 0x21":
        gateway.heartbeat_status = 0x21
    elif fault == "heartbeat unanswered":
        gateway.heartbeat_status = None
    else:
        gateway.disconnect(channel)
    try:
        assert gateway.wait_for(lambda: "disconnected" in states, 10)
        gateway.heartbeat_status = 0x00
        assert gateway.wait_for(lambda: states[-1:] == ["reconnected"], 10), states
        assert states == ["disconnected", "reconnecting", "reconnected"]
        assert gateway.count(CONNECT_REQUEST) == 2
        assert gateway.latest_client()[0] != channel
        expected = {"heartbeat refused 0x21": "transport/heartbeat-status",
                    "heartbeat unanswered": "transport/heartbeat-timeout",
                    "disconnect for our channel": "transport/disconnected-by-gateway"}[fault]
        assert knx.last_error.code == expected
        if fault == "disconnect for our channel":
            assert gateway.wait_for(lambda: gateway.count(DISCONNECT_RESPONSE) == 1)
            answered = [body for service, body in gateway.received if service == DISCONNECT_RESPONSE]
            assert answered == [bytes([channel, 0x00])]
        assert gateway.push_group_write_acknowledged("1/2/3", 1)
        assert gateway.wait_for(lambda: len(seen) == 1)
        # read_on_connect: one read after the connect, one after the reconnect
        assert gateway.wait_for(lambda: gateway.count(TUNNELLING_REQUEST) == 2), gateway.services()
    finally:
        knx.close()


def test_a_disconnect_for_another_channel_is_answered_and_changes_nothing(gateway):
    with tunnel(gateway) as knx:
        states = recorder(knx)
        channel, _ = gateway.latest_client()
        gateway.disconnect((channel + 5) % 256)
        assert gateway.wait_for(lambda: gateway.count(DISCONNECT_RESPONSE) == 1)
        time.sleep(HEARTBEAT * 4)
        assert states == [] and knx.connected
        assert gateway.count(CONNECT_REQUEST) == 1
        knx.write("1/2/3", payload=b"\x01\x02", timeout=2)


def test_a_reconnect_refused_twice_is_retried_and_names_the_cause(gateway):
    knx = tunnel(gateway)
    states = recorder(knx)
    gateway.connect_refusals = [0x24, 0x24]
    gateway.disconnect(gateway.latest_client()[0])
    try:
        assert gateway.wait_for(lambda: gateway.count(CONNECT_REQUEST) == 3, 10)
        assert gateway.wait_for(lambda: states[-1:] == ["reconnected"], 5)
        assert states == ["disconnected", "reconnecting", "reconnected"]
        assert knx.last_error.code == "transport/no-more-connections"
        knx.write("1/2/3", payload=b"\x01\x02", timeout=2)
    finally:
        knx.close()


def test_a_write_during_a_longer_outage_raises_and_never_reaches_the_wire(gateway):
    knx = tunnel(gateway)
    states = recorder(knx)
    gateway.connect_refusals = [0x24] * 50
    gateway.disconnect(gateway.latest_client()[0])
    try:
        assert gateway.wait_for(lambda: "reconnecting" in states, 10)
        sent_before = gateway.count(TUNNELLING_REQUEST)
        started = time.monotonic()
        with pytest.raises(tavrel.KnxTransportError) as raised:
            knx.write("1/2/3", payload=b"\x01\x02", timeout=1.5)
        assert 1.5 <= time.monotonic() - started < 3.5
        assert raised.value.code == "transport/not-connected"
        assert gateway.count(TUNNELLING_REQUEST) == sent_before
        started = time.monotonic()
    finally:
        knx.close()
    assert time.monotonic() - started < 1.0  # close ends a reconnecting tunnel promptly


def test_without_reconnect_a_gateway_disconnect_ends_the_client(gateway):
    knx = tunnel(gateway, reconnect=False)
    iterator = knx.telegrams(timeout=5)
    channel, _ = gateway.latest_client()
    gateway.disconnect(channel)
    with pytest.raises(tavrel.KnxTransportError) as raised:
        next(iterator)
    assert raised.value.code == "transport/disconnected-by-gateway"
    assert not knx.connected
    sent = gateway.count(TUNNELLING_REQUEST)
    with pytest.raises(tavrel.KnxTransportError) as refused:
        knx.write("1/2/3", payload=b"\x01\x02")
    assert refused.value.code == "transport/not-connected"
    assert gateway.count(TUNNELLING_REQUEST) == sent
    assert gateway.wait_for(lambda: gateway.count(DISCONNECT_RESPONSE) == 1)
    assert [b for s, b in gateway.received if s == DISCONNECT_RESPONSE] == [bytes([channel, 0])]
    knx.close()


def test_a_stalled_subscriber_gets_its_lag_report_while_the_other_loses_nothing(gateway, caplog):
    count = 600
    with tunnel(gateway, reconnect=False, max_backlog=100) as knx:
        stalled = knx.telegrams(timeout=2)
        steady = []
        knx.subscribe(steady.append)
        for index in range(count):
            assert gateway.push_group_write_acknowledged("1/2/3", index % 64)
        assert gateway.wait_for(lambda: len(steady) == count, 10)
        with caplog.at_level(logging.WARNING, logger="tavrel"):
            rest = list(stalled)
        assert len(rest) == 100
        assert [t.payload for t in steady] == [bytes([i % 64]) for i in range(count)]
        reports = [r.getMessage() for r in caplog.records if "fell behind" in r.getMessage()]
        assert reports == [f"the subscriber fell behind: {count - 100} telegrams dropped"]
        assert knx.stats["lagged"] == count - 100
        assert knx.stats["received"] == count


def test_a_repeated_tunnelling_request_is_delivered_once(gateway):
    with tunnel(gateway, reconnect=False) as knx:
        iterator = knx.telegrams(timeout=1.5)
        channel, address, sequence, datagram = gateway._next_group_write("1/2/3", 5, "1.1.5")
        gateway.socket.sendto(datagram, address)
        gateway.socket.sendto(datagram, address)
        assert [t.payload for t in iterator] == [b"\x05"]
        assert gateway.wait_for(lambda: gateway.acks_from_client.count((channel, sequence)) == 2)
