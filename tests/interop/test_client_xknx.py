"""tavrel.Tunnel with xknx on the same knxd: xknx answers our read, and we decode what xknx
writes with its name."""

import threading

import pytest

import peers
import tavrel
from xknx.dpt import DPTArray
from xknx.telegram import GroupAddress
from xknx.telegram.apci import GroupValueRead, GroupValueResponse


@pytest.fixture(scope="module")
def bus():
    gateway = peers.shared.start_knxd()
    xknx = peers.tunnel_peer(gateway.port)
    yield gateway, xknx
    xknx.close()
    gateway.stop()


def test_a_read_is_answered_by_an_xknx_responder(bus):
    gateway, xknx = bus
    stop = threading.Event()

    def respond():
        group = GroupAddress("1/2/3")
        while not stop.is_set():
            try:
                telegram = xknx.received.get(timeout=0.1)
            except Exception:  # noqa: BLE001 - queue.Empty: keep waiting
                continue
            if telegram.destination_address == group and isinstance(telegram.payload, GroupValueRead):
                xknx.send("1/2/3", GroupValueResponse(DPTArray((0x0C, 0x33))))  # 21.5 as 9.001

    responder = threading.Thread(target=respond)
    responder.start()
    try:
        with tavrel.Tunnel("127.0.0.1", gateway.port, reconnect=False,
                           dpts={"1/2/3": ("9.001", "Living room")}) as knx:
            assert knx.read("1/2/3", timeout=3) == 21.5
    finally:
        stop.set()
        responder.join(5)


def test_an_xknx_write_arrives_decoded_and_named(bus):
    gateway, xknx = bus
    with tavrel.Tunnel("127.0.0.1", gateway.port, reconnect=False,
                       dpts={"1/2/8": ("5.001", "Blinds")}) as knx:
        telegrams = knx.telegrams(timeout=3)
        xknx.write("1/2/8", DPTArray((0x80,)))
        telegram = next(telegrams)
    assert (telegram.destination, telegram.name, telegram.value) == ("1/2/8", "Blinds", 50)
    assert telegram.source == xknx.address
