"""A stand-in for the native sessions, driven by the test: it hands out the events the test
pushes and records what the client sends. It shows what the Python layer does with events
(fan-out, lag, reads, reconnection) without the timing of a network in between."""

import threading

import _tavrel


def transport_error(code: str, message: str = "") -> _tavrel.KnxTransportError:
    error = _tavrel.KnxTransportError(message or code)
    error.code, error.dpt, error.field = code, None, None
    return error


class FakeSession:
    """One connection. `refusals` (class level) makes the next constructions raise."""

    made: list["FakeSession"] = []
    refusals: list[_tavrel.KnxTransportError] = []

    def __init__(self, host, port=3671, **options):
        if FakeSession.refusals:
            raise FakeSession.refusals.pop(0)
        self.host, self.port, self.options = host, port, options
        self.sent = []  # (service, group, payload, small)
        self._events = []
        self._cond = threading.Condition()
        self._lost = False
        self._closed = False
        self.stats = {"sent": 0, "received": 0, "repeats": 0, "dropped": 0, "withheld": 0}
        FakeSession.made.append(self)

    @property
    def connected(self) -> bool:
        return not self._lost and not self._closed

    def push(self, *events) -> None:
        with self._cond:
            for event in events:
                if event[0] == "lost":
                    self._lost = True
                self._events.append(event)
            self._cond.notify_all()

    def telegram(self, destination: int, payload=b"\x01", service="write", source=0x1105) -> None:
        self.push(("telegram", source, destination, service, payload, 1.0))

    def send(self, service, group, payload, small, timeout):
        with self._cond:
            if self._closed:
                raise transport_error("transport/closed")
            if self._lost:
                raise transport_error("transport/not-connected")
            self.sent.append((service, group, payload, small))

    def next(self, timeout):
        with self._cond:
            if not self._events and not self._closed:
                self._cond.wait(timeout)
            if self._events:
                events, self._events = self._events[:300], self._events[300:]
                return events
            return None if self._closed else []

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()
