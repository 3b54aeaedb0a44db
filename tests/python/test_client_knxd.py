"""tavrel.Tunnel end to end through knxd on loopback: decoded writes with names, reads answered
by a responder, independent subscribers, close, resource hygiene, and a gateway that dies and
comes back on the same port."""

import os
import signal
import threading
import time

import pytest

import tavrel
from conftest import start_knxd

NAMES = {"1/2/3": ("9.001", "Living room temperature"), "1/2/4": ("1.001", "Hall light"),
         "1/2/5": "5.001"}


def tunnel(gateway, **options) -> tavrel.Tunnel:
    return tavrel.Tunnel("127.0.0.1", gateway.port, **{"reconnect": False, **options})


def package_threads():
    return sorted(t.name for t in threading.enumerate() if t.name.startswith("tavrel-"))


def wait_until(predicate, timeout=5.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


@pytest.mark.parametrize("group, dpt, value, expected", [
    ("1/2/3", None, 21.5, 21.5),
    ("1/2/4", None, True, True),
    ("1/2/5", None, 50, 50),
    ("1/2/6", "9.001", -3.5, None),  # not in the mapping: raw octets only
])
def test_a_write_reaches_another_tunnel_decoded_and_named(shared_knxd, group, dpt, value, expected):
    with tunnel(shared_knxd, dpts=NAMES) as writer, tunnel(shared_knxd, dpts=NAMES) as listener:
        telegrams = listener.telegrams(timeout=3)
        writer.write(group, dpt, value)
        telegram = next(telegrams)
    entry = NAMES.get(group)
    known_dpt, name = entry if isinstance(entry, tuple) else (entry, None)
    assert telegram.destination == group
    assert telegram.service == "write"
    assert (telegram.dpt, telegram.name, telegram.value, telegram.error) == (known_dpt, name, expected, None)
    assert telegram.source.startswith("0.0.")
    assert telegram.payload == tavrel.codec.encode(dpt or known_dpt, value)
    assert telegram.to_dict()["payload"] == telegram.payload.hex()


def test_our_own_writes_are_not_delivered_back(shared_knxd):
    with tunnel(shared_knxd) as knx:
        own = knx.telegrams(timeout=1)
        knx.write("1/2/7", "1.001", True)
        assert list(own) == []
        assert knx.stats["sent"] == 1


def test_a_read_is_answered_by_a_responding_subscriber(shared_knxd):
    with tunnel(shared_knxd, dpts=NAMES) as responder, tunnel(shared_knxd) as asker:
        def answer(telegram):
            if telegram.service == "read":
                responder.respond(telegram.destination, value=22.5)

        responder.subscribe(answer, groups=["1/2/*"])
        assert asker.read("1/2/3", "9.001", timeout=3) == 22.5
        assert asker.read("1/2/3", timeout=3) == tavrel.codec.encode("9.001", 22.5)


def test_a_read_without_answer_times_out_within_its_bound(shared_knxd):
    with tunnel(shared_knxd) as knx:
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            knx.read("1/2/200", "1.001", timeout=1.0)
        elapsed = time.monotonic() - started
    assert 1.0 <= elapsed < 2.0


def test_two_subscribers_each_see_every_telegram(shared_knxd):
    with tunnel(shared_knxd) as writer, tunnel(shared_knxd, dpts={"1/2/5": "5.010"}) as listener:
        called = []
        listener.subscribe(called.append)
        iterator = listener.telegrams(timeout=3)
        for value in range(20):
            writer.write("1/2/5", "5.010", value)
        seen = [next(iterator).value for _ in range(20)]
        assert wait_until(lambda: len(called) == 20)
    assert seen == list(range(20))
    assert [t.payload for t in called] == [bytes([v]) for v in range(20)]


def test_close_ends_every_iterator(shared_knxd):
    knx = tunnel(shared_knxd)
    results = []
    threads = [threading.Thread(target=lambda: results.append(list(knx.telegrams())))
               for _ in range(3)]
    for thread in threads:
        thread.start()
    time.sleep(0.3)
    knx.close()
    for thread in threads:
        thread.join(5)
    assert results == [[], [], []]
    assert package_threads() == []


def test_a_read_from_a_callback_raises_and_the_client_keeps_working(shared_knxd):
    with tunnel(shared_knxd) as writer, tunnel(shared_knxd) as listener:
        raised = []
        listener.subscribe(lambda t: raised.append(_read_outcome(listener)))
        writer.write("1/2/4", "1.001", True)
        assert wait_until(lambda: raised)
        assert raised == [RuntimeError]
        iterator = listener.telegrams(timeout=3)
        writer.write("1/2/4", "1.001", False)
        assert next(iterator).payload == b"\x00"


def _read_outcome(client):
    try:
        client.read("1/2/4", timeout=0.5)
    except Exception as error:  # noqa: BLE001 - the test judges the class
        return type(error)
    return None


def test_200_open_close_cycles_leave_no_thread_or_descriptor(shared_knxd):
    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    with tunnel(shared_knxd):
        pass
    before_threads, before_fds = threading.active_count(), descriptors()
    for _ in range(200):
        with tunnel(shared_knxd) as knx:
            knx.telegrams()
            knx.subscribe(lambda t: None)
    assert threading.active_count() == before_threads
    assert descriptors() == before_fds


def test_a_name_is_resolved_and_a_wrong_address_fails_fast():
    with pytest.raises(tavrel.KnxTransportError) as raised:
        tavrel.Tunnel("no-such-host.invalid", 3671, connect_timeout=1)
    assert raised.value.code == "transport/io"
    assert "no-such-host.invalid:3671" in str(raised.value)


def test_the_tunnel_reconnects_after_knxd_dies_and_comes_back(knxd):
    port = knxd.port
    knx = tavrel.Tunnel("localhost", port, heartbeat=1.0, dpts=NAMES,
                        read_on_connect=["1/2/3", "1/2/4"])
    states = []
    knx.on_state(states.append)
    seen = []
    knx.subscribe(seen.append)
    try:
        os.kill(knxd.process.pid, signal.SIGKILL)
        knxd.process.wait()
        assert wait_until(lambda: "disconnected" in states, 10), states
        during = threading.Thread(target=lambda: knx.write("1/2/4", value=True, timeout=30))
        during.start()
        time.sleep(3)
        restarted = start_knxd(port)
        try:
            with tunnel(restarted) as watcher:
                received = watcher.telegrams(timeout=2.0)
                during.join(35)
                assert not during.is_alive()
                assert states == ["disconnected", "reconnecting", "reconnected"]
                assert knx.connected and knx.stats["reconnects"] == 1
                got = [(t.service, t.destination, t.payload) for t in received]
                assert [g for g in got if g[0] == "write"] == [("write", "1/2/4", b"\x01")]
                assert [g for g in got if g[0] == "read"] == [("read", "1/2/3", None),
                                                             ("read", "1/2/4", None)]
                watcher.write("1/2/3", "9.001", 19.5)
                assert wait_until(lambda: any(t.value == 19.5 for t in seen))
            assert knx.last_error is not None
        finally:
            restarted.stop()
    finally:
        knx.close()
