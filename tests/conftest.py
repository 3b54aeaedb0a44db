"""Shared fixtures: a knxd gateway on loopback and free UDP ports."""

import pytest

import knxd_peer
from knxd_peer import KnxdMissing, KnxdProcess, free_udp_port, search_answered  # noqa: F401


def start_knxd(port: int | None = None) -> KnxdProcess:
    """A knxd on `port`, or on a free port; the test is skipped where knxd is not installed."""
    try:
        return knxd_peer.start_knxd(port)
    except KnxdMissing as missing:
        pytest.skip(str(missing))


def knxd_process(server_flags: list[str], port: int | None = None) -> KnxdProcess:
    """A knxd with chosen server flags, not yet waited for; skipped where knxd is not installed."""
    try:
        return KnxdProcess(server_flags, port, name="tavrel-interop")
    except KnxdMissing as missing:
        pytest.skip(str(missing))


@pytest.fixture
def knxd():
    gateway = start_knxd()
    yield gateway
    gateway.stop()


@pytest.fixture(scope="module")
def shared_knxd():
    """One gateway for a whole test module, for tests that only need a working peer."""
    gateway = start_knxd()
    yield gateway
    gateway.stop()
