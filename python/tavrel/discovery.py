"""Finding KNXnet/IP gateways: a SEARCH_REQUEST and the answers that come back."""

from __future__ import annotations

import logging
import socket
from dataclasses import dataclass, field
from typing import Optional

__all__ = ["Gateway", "discover"]

logger = logging.getLogger("tavrel")

# Service family identifiers of the device's supported-families DIB.
_TUNNELLING = 0x04
_ROUTING = 0x05


@dataclass(frozen=True)
class Gateway:
    """One gateway that answered, identified by its control endpoint (host, port)."""

    host: str
    port: int
    name: str
    individual_address: str
    mac: str
    serial: str
    multicast: Optional[str]
    services: dict[int, int] = field(default_factory=dict)

    @property
    def tunnelling(self) -> bool:
        """Whether the gateway offers KNXnet/IP tunnelling."""
        return _TUNNELLING in self.services

    @property
    def routing(self) -> bool:
        """Whether the gateway offers KNXnet/IP routing."""
        return _ROUTING in self.services


def _target(target: Optional[str]) -> Optional[tuple[str, int]]:
    if target is None:
        return None
    host, separator, port = target.rpartition(":")
    if not separator or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"invalid discovery target {target!r}: expected HOST:PORT")
    try:
        address = socket.gethostbyname(host)
    except OSError as error:
        raise ValueError(f"cannot resolve discovery target {host!r}: {error}") from None
    return address, int(port)


def discover(*, timeout: float = 3.0, local_ip: Optional[str] = None,
             target: Optional[str] = None) -> list[Gateway]:
    """Gateways answering a SEARCH_REQUEST sent to 224.0.23.12:3671 on `local_ip`'s interface,
    or to `target` ("host:port", unicast or a multicast group). Foreign or malformed answers
    are skipped and logged at debug level on the `tavrel` logger."""
    from tavrel import _native

    found, skipped = _native.discover(timeout, local_ip, _target(target))
    for sender, reason in skipped:
        logger.debug("discovery skipped a datagram from %s: %s", sender, reason)
    return [Gateway(host=entry["host"], port=entry["port"], name=entry["name"],
                    individual_address=entry["individual_address"], mac=entry["mac"],
                    serial=entry["serial"], multicast=entry["multicast"],
                    services=dict(entry["services"]))
            for entry in found]
