"""tavrel.Router over loopback multicast, beside knxd on the same port, and an interface that
goes down and comes back in a network namespace of the test's own."""

import json
import pathlib
import random
import subprocess
import sys
import time

import pytest

import tavrel
from conftest import free_udp_port
from namespaces import private_namespace_command

HERE = pathlib.Path(__file__).resolve().parent


def router(group, port, **options) -> tavrel.Router:
    return tavrel.Router(group, port, **{"local_ip": "127.0.0.1", "loopback": True, **options})


def test_routing_between_two_routers_decoded_and_named():
    group, port = f"239.{random.randint(1, 254)}.{random.randint(1, 254)}.7", free_udp_port()
    names = {"2/0/1": ("9.001", "Outside temperature")}
    with router(group, port, source="1.1.250", dpts=names) as sender, \
            router(group, port, dpts=names) as listener:
        own = sender.telegrams(timeout=1)
        heard = listener.telegrams(timeout=3)
        sender.write("2/0/1", value=-3.5)
        telegram = next(heard)
        assert (telegram.source, telegram.destination, telegram.name, telegram.value) == (
            "1.1.250", "2/0/1", "Outside temperature", -3.5)
        assert list(own) == []  # a router never hears its own datagrams


def test_a_router_shares_the_port_with_knxd_and_reaches_its_tunnels(shared_knxd):
    with tavrel.Router("224.0.23.12", shared_knxd.port, local_ip="127.0.0.1", loopback=True) as bus, \
            tavrel.Tunnel("127.0.0.1", shared_knxd.port, reconnect=False) as knx:
        heard = knx.telegrams(timeout=3)
        bus.write("3/0/1", "1.001", True)
        telegram = next(heard)
        # Without a source of its own the router speaks as an unconfigured device, which knxd
        # relays; from 0.0.0 it would not.
        assert (telegram.source, telegram.destination, telegram.payload) == (
            "15.15.255", "3/0/1", b"\x01")


def test_a_lost_interface_is_reported_and_the_router_carries_on_when_it_returns():
    command = private_namespace_command("10.99.0.0/16 dev lo")
    done = subprocess.run([*command, sys.executable, str(HERE / "router_interface_netns.py")],
                          capture_output=True, text=True, timeout=60)
    if done.returncode == 77:
        pytest.skip(done.stderr.strip())
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["states"] == ["disconnected", "reconnected"]
    assert result["down_write"] == "transport/not-connected"
    assert result["waited_write"] == "sent"
    assert result["connected"] == [True, False, True]
