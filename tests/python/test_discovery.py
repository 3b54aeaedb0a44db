"""tavrel.discover: knxd found with its name and address; a responder whose first answer is
garbage is skipped and its valid answer still found."""

import logging
import socket
import struct
import threading

import pytest

import tavrel


def test_knxd_is_found_with_its_name_and_address(shared_knxd):
    gateways = tavrel.discover(timeout=1.0, target=f"127.0.0.1:{shared_knxd.port}")
    assert len(gateways) == 1
    gateway = gateways[0]
    assert (gateway.name, gateway.individual_address, gateway.port) == ("tavrel-test", "0.0.1",
                                                                        shared_knxd.port)
    assert gateway.tunnelling and gateway.routing
    assert gateway.multicast == "224.0.23.12"


def search_response(port: int) -> bytes:
    hpai = bytes([0x08, 0x01, 127, 0, 0, 1]) + struct.pack(">H", port)
    name = b"scripted gateway".ljust(30, b"\x00")
    device = (bytes([0x36, 0x01, 0x02, 0x00]) + struct.pack(">H", 0x1105) + b"\x00\x00"
              + bytes.fromhex("00fa12345678") + bytes([224, 0, 23, 12])
              + bytes.fromhex("0024 6d01 0203".replace(" ", "")) + name)
    families = bytes([0x06, 0x02, 0x02, 0x01, 0x04, 0x01])
    body = hpai + device + families
    return struct.pack(">BBHH", 0x06, 0x10, 0x0202, 6 + len(body)) + body


class Responder:
    """Answers each SEARCH_REQUEST with `answers`, in order, from 127.0.0.1."""

    def __init__(self, answers):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(3)
        self.port = self.socket.getsockname()[1]
        self.answers = [answer(self.port) if callable(answer) else answer for answer in answers]
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        try:
            _, sender = self.socket.recvfrom(1500)
        except OSError:
            return
        for answer in self.answers:
            self.socket.sendto(answer, sender)

    def close(self):
        self.thread.join(5)
        self.socket.close()


@pytest.mark.parametrize("garbage", [
    b"\x00\x01\x02",  # not KNXnet/IP at all
    bytes.fromhex("06100202000e0801"),  # a search response cut short
    bytes.fromhex("0610020600080000"),  # another service
])
def test_garbage_before_the_valid_answer_is_skipped_and_logged(garbage, caplog):
    responder = Responder([garbage, search_response])
    try:
        with caplog.at_level(logging.DEBUG, logger="tavrel"):
            gateways = tavrel.discover(timeout=1.0, target=f"127.0.0.1:{responder.port}")
    finally:
        responder.close()
    assert [(g.name, g.individual_address, g.mac, g.serial, g.multicast, g.services, g.tunnelling,
             g.routing) for g in gateways] == [
        ("scripted gateway", "1.1.5", "00:24:6d:01:02:03", "00fa12345678", "224.0.23.12",
         {2: 1, 4: 1}, True, False)]
    skipped = [r.getMessage() for r in caplog.records if "skipped" in r.getMessage()]
    assert len(skipped) == 1 and f"127.0.0.1:{responder.port}" in skipped[0]


@pytest.mark.parametrize("target", ["127.0.0.1", "127.0.0.1:", ":3671", "127.0.0.1:70000"])
def test_a_malformed_target_is_refused(target):
    with pytest.raises(ValueError, match="expected HOST:PORT"):
        tavrel.discover(timeout=0.1, target=target)
