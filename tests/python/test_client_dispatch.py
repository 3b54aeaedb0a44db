"""The Python layer of the clients over a stand-in session: fan-out to independent subscribers,
lag reports, reads, callbacks that call back into the client, reconnection and its waits.
The same behaviours against real gateways are in test_client_knxd.py and test_client_faults.py."""

import logging
import threading
import time

import pytest

import tavrel
import tavrel._native
from fake_session import FakeSession, transport_error

GROUP = 0x0A03  # 1/2/3


@pytest.fixture
def fake(monkeypatch):
    FakeSession.made = []
    FakeSession.refusals = []
    monkeypatch.setattr(tavrel._native, "TunnelSession", FakeSession, raising=False)
    yield FakeSession


def tunnel(**options) -> tavrel.Tunnel:
    return tavrel.Tunnel("127.0.0.1", **{"reconnect": False, **options})


def collect(iterator, count, timeout=5.0):
    got = []
    deadline = time.monotonic() + timeout
    for telegram in iterator:
        got.append(telegram)
        if len(got) == count or time.monotonic() > deadline:
            break
    return got


def test_every_subscriber_sees_every_telegram(fake):
    with tunnel() as knx:
        first, second = knx.telegrams(timeout=5), knx.telegrams(timeout=5)
        called = []
        knx.subscribe(called.append)
        only_one = knx.telegrams(timeout=0.5, groups=["1/2/*"])
        session = fake.made[0]
        for sub in range(100):
            session.telegram((2 << 11) | sub, bytes([sub]))
        session.telegram(GROUP, b"\x07")
        assert [t.payload[0] for t in collect(first, 101)] == list(range(100)) + [7]
        assert len(collect(second, 101)) == 101
        assert [t.destination for t in only_one] == ["1/2/3"]
        assert len(called) == 101
        telegram = called[-1]
        assert (telegram.source, telegram.destination, telegram.service) == ("1.1.5", "1/2/3", "write")
        assert knx.stats["received"] == 101


def test_a_stalled_iterator_hears_its_lag_once_and_the_others_lose_nothing(fake, caplog):
    with tunnel(max_backlog=10) as knx:
        stalled = knx.telegrams(timeout=1)
        steady = knx.telegrams(timeout=5)
        taken = []
        consumer = threading.Thread(target=lambda: taken.extend(collect(steady, 50)))
        consumer.start()
        session = fake.made[0]
        for value in range(50):
            session.telegram(GROUP, bytes([value]))
            time.sleep(0.002)
        consumer.join(10)
        assert [t.payload[0] for t in taken] == list(range(50))
        with caplog.at_level(logging.WARNING, logger="tavrel"):
            rest = [t.payload[0] for t in stalled]
        assert rest == list(range(40, 50))
        lag = [r.getMessage() for r in caplog.records if "fell behind" in r.getMessage()]
        assert lag == ["the subscriber fell behind: 40 telegrams dropped"]
        assert knx.stats["lagged"] == 40


def test_native_drops_reach_every_subscriber(fake, caplog):
    reports = []
    with tunnel() as knx:
        knx.subscribe(lambda t: None, on_error=reports.append)
        iterator = knx.telegrams(timeout=2)
        fake.made[0].push(("dropped", 12))
        fake.made[0].telegram(GROUP)
        with caplog.at_level(logging.WARNING, logger="tavrel"):
            assert len(collect(iterator, 1)) == 1
        deadline = time.monotonic() + 3
        while not reports and time.monotonic() < deadline:
            time.sleep(0.01)
    assert [(r.code, str(r)) for r in reports] == [
        ("transport/monitor-lagged", "the monitor was full: 12 telegrams dropped")]
    assert any("12 telegrams dropped" in r.getMessage() for r in caplog.records)


def test_read_returns_the_first_response_and_times_out_without_one(fake):
    with tunnel() as knx:
        session = fake.made[0]

        def answer():
            while not session.sent:
                time.sleep(0.005)
            session.telegram(GROUP, b"\x01", service="write")  # not an answer
            session.telegram(GROUP, b"\x2a", service="response")

        threading.Thread(target=answer).start()
        assert knx.read("1/2/3", timeout=3) == b"\x2a"
        assert session.sent == [("read", GROUP, None, False)]
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="no response from 1/2/3 within 0.3 s"):
            knx.read(GROUP, timeout=0.3)
        assert time.monotonic() - started < 0.6


def test_callbacks_may_write_subscribe_cancel_and_close_but_not_read(fake):
    knx = tunnel()
    session = fake.made[0]
    outcomes = []
    done = threading.Event()

    def callback(telegram):
        try:
            knx.read("1/2/3", timeout=1)
        except RuntimeError as error:
            outcomes.append(str(error))
        knx.write("1/2/4", payload=b"\x01\x02")
        later = knx.subscribe(lambda t: None)
        later.cancel()
        outcomes.append(later.active)
        subscription.cancel()
        done.set()

    subscription = knx.subscribe(callback)
    session.telegram(GROUP)
    assert done.wait(3)
    assert outcomes == ["read() cannot be called from a telegram callback: it would wait for the "
                        "thread it runs on", False]
    assert session.sent == [("write", 0x0A04, b"\x01\x02", False)]
    closed = threading.Event()
    knx.subscribe(lambda t: (knx.close(), closed.set()))
    session.telegram(GROUP)
    assert closed.wait(3)
    knx.close()
    assert not any(t.name == "tavrel-dispatch" for t in threading.enumerate())


def test_close_ends_every_iterator_and_fails_pending_reads(fake):
    knx = tunnel()
    ended, errors = [], []
    threads = [threading.Thread(target=lambda: ended.append(list(knx.telegrams()))) for _ in range(3)]

    def pending_read():
        try:
            knx.read("1/2/3", timeout=10)
        except tavrel.KnxTransportError as error:
            errors.append(error.code)

    threads.append(threading.Thread(target=pending_read))
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    knx.close()
    for thread in threads:
        thread.join(5)
    assert ended == [[], [], []]
    assert errors == ["transport/closed"]
    with pytest.raises(tavrel.KnxTransportError) as raised:
        knx.write("1/2/3", payload=b"\x00")
    assert raised.value.code == "transport/closed"
    assert list(knx.telegrams()) == []


def test_a_loss_without_reconnect_ends_the_client_with_its_error(fake):
    knx = tunnel()
    states = []
    knx.on_state(states.append)
    iterator = knx.telegrams(timeout=5)
    fake.made[0].push(("lost", transport_error("transport/heartbeat-timeout", "no heartbeat")))
    with pytest.raises(tavrel.KnxTransportError) as raised:
        next(iterator)
    assert raised.value.code == "transport/heartbeat-timeout"
    assert states == ["disconnected"]
    assert knx.last_error is raised.value
    assert not knx.connected
    with pytest.raises(tavrel.KnxTransportError) as refused:
        knx.write("1/2/3", payload=b"\x00")
    assert refused.value.code == "transport/not-connected"
    knx.close()


def test_reconnects_with_backoff_keeps_subscriptions_and_rereads(fake):
    knx = tavrel.Tunnel("localhost", read_on_connect=["1/2/3", "1/2/4"])
    states = []
    knx.on_state(states.append)
    seen = []
    knx.subscribe(seen.append)
    first = fake.made[0]
    assert first.host == "127.0.0.1"  # names are resolved before the native session sees them
    deadline = time.monotonic() + 3
    while len(first.sent) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [s[:2] for s in first.sent] == [("read", GROUP), ("read", 0x0A04)]
    refused = transport_error("transport/no-more-connections", "no more connections (0x24)")
    fake.refusals = [refused, refused]
    started = time.monotonic()
    first.push(("lost", transport_error("transport/disconnected-by-gateway")))
    deadline = time.monotonic() + 10
    while len(fake.made) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    waited = time.monotonic() - started
    assert 2.5 < waited < 6  # at once, after 1 s, after 2 s more
    assert knx.last_error.code == "transport/no-more-connections"
    second = fake.made[1]
    second.telegram(GROUP, b"\x05")
    deadline = time.monotonic() + 3
    while (not seen or len(second.sent) < 2) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [t.payload for t in seen] == [b"\x05"]
    assert [s[:2] for s in second.sent] == [("read", GROUP), ("read", 0x0A04)]
    assert states == ["disconnected", "reconnecting", "reconnected"]
    assert knx.stats["reconnects"] == 1
    assert first._closed
    knx.close()


def test_writes_during_an_outage_wait_for_the_reconnection_or_give_up_untouched(fake):
    knx = tavrel.Tunnel("127.0.0.1")
    first = fake.made[0]
    fake.refusals = [transport_error("transport/timeout")] * 3
    first.push(("lost", transport_error("transport/heartbeat-timeout")))
    time.sleep(0.2)
    with pytest.raises(tavrel.KnxTransportError) as raised:
        knx.write("1/2/3", payload=b"\x01", timeout=0.5)
    assert raised.value.code == "transport/not-connected"
    assert first.sent == [] and len(fake.made) == 1
    knx.write("1/2/3", payload=b"\x02", timeout=10)  # waits out the back-off
    assert [s.sent for s in fake.made] == [[], [("write", GROUP, b"\x02", False)]]
    knx.close()


def test_close_ends_a_reconnecting_tunnel_within_a_second(fake):
    knx = tavrel.Tunnel("127.0.0.1")
    fake.refusals = [transport_error("transport/timeout")] * 100
    fake.made[0].push(("lost", transport_error("transport/heartbeat-timeout")))
    time.sleep(1.5)
    started = time.monotonic()
    knx.close()
    assert time.monotonic() - started < 1.0
    assert not any(t.name == "tavrel-dispatch" for t in threading.enumerate())


@pytest.mark.parametrize("dpt, payload, value, error, as_dict", [
    ("9.001", b"\x0c\x33", 21.5, None, 21.5),
    ("9.001", b"\x7f\xff", None, None, None),  # the invalid-data marker
    ("1.001", b"\x03", True, "semantic/reserved-bits", True),  # lenient reading kept
    ("20.102", b"\x09", 9, "semantic/unknown-code", 9),
    ("9.001", b"\x01", None, "semantic/payload-length", None),  # no lenient reading
])
def test_telegrams_are_decoded_strictly_and_keep_the_lenient_reading(fake, dpt, payload, value,
                                                                     error, as_dict):
    with tunnel(dpts={"1/2/3": (dpt, "Probe")}) as knx:
        iterator = knx.telegrams(timeout=3)
        fake.made[0].telegram(GROUP, payload)
        telegram = next(iterator)
        assert (telegram.dpt, telegram.name, telegram.value) == (dpt, "Probe", value)
        assert getattr(telegram.error, "code", None) == error
        assert knx.stats["undecodable"] == (error is not None)
    assert telegram.to_dict() == {
        "source": "1.1.5", "destination": "1/2/3", "service": "write", "payload": payload.hex(),
        "dpt": dpt, "value": as_dict, "error": error, "name": "Probe", "timestamp": 1.0}
