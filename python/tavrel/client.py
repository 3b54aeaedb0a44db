"""The blocking clients: `Tunnel` and `Router`, the `Telegram` they deliver, `Subscription`.

A native session (``tavrel._native.TunnelSession`` / ``RouterSession``) is one connection with
one runtime thread of its own. Everything a program relies on over months lives here instead:
names and decoding, fan-out to independent subscribers, read-and-wait, and, for a tunnel,
reconnection with back-off that keeps subscriptions, iterators and the ``dpts`` mapping.

Threading contract. Each client owns one dispatcher thread ("tavrel-dispatch"), started by the
constructor and joined by `close`. It drains the session, decodes each telegram once, completes
pending reads and hands telegrams to subscribers: a callback runs on the dispatcher thread; an
iterator gets its own bounded backlog, so a consumer that stalls loses its own telegrams (and is
told how many) while the others lose nothing. The dispatcher also runs the tunnel's reconnection
and its paced `read_on_connect` reads. `write`, `respond` and `read` run on the caller's thread,
wait in short slices (Ctrl+C wakes them) and never hold a lock across a network call.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import socket
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Literal, Optional, Self, Union

from _tavrel import KnxError, KnxTransportError

from tavrel import _native, codec
from tavrel.address import GroupFilter, GroupLike, group_raw, group_text

__all__ = ["Router", "Subscription", "Telegram", "Tunnel"]

logger = logging.getLogger("tavrel")

Service = Literal["write", "response", "read"]
State = Literal["connected", "disconnected", "reconnecting", "reconnected"]
GroupsArg = Union[Iterable[GroupLike], GroupLike, None]
DptsArg = Union[Mapping[GroupLike, Union[str, tuple[str, Optional[str]]]], Any, None]

# How long a blocked call sleeps between checks, so Ctrl+C and close reach it promptly.
_SLICE = 0.1
# Reconnection back-off: the first try at once, then 1 s doubling up to 30 s.
_BACKOFF_FIRST = 1.0
_BACKOFF_LARGEST = 30.0
# A reconnect attempt is bounded below a second so that close ends a reconnecting tunnel in time.
_RECONNECT_ATTEMPT_LIMIT = 0.8
# read_on_connect pacing: at most this many reads per second.
_READS_PER_SECOND = 10.0


def transport_error(code: str, message: str) -> KnxTransportError:
    """A `KnxTransportError` carrying its code, as the native layer builds them."""
    error = KnxTransportError(message)
    error.code = code
    error.dpt = None
    error.field = None
    return error


def _plural(count: int) -> str:
    return "" if count == 1 else "s"


def _individual_text(raw: int) -> str:
    return f"{raw >> 12}.{(raw >> 8) & 0x0F}.{raw & 0xFF}"


@dataclass(frozen=True, slots=True)
class Telegram:
    """A group telegram the bus carried from another device."""

    source: str
    destination: str
    service: Service
    payload: Optional[bytes]
    dpt: Optional[str]
    value: Any
    error: Optional[KnxError]
    name: Optional[str]
    timestamp: float

    def to_dict(self) -> dict[str, Any]:
        """JSON-ready: payload as hex text, value as `decode_json` reads it, error as its code."""
        value = None
        if self.dpt is not None and self.payload is not None:
            try:
                text = codec.decode_json(self.dpt, self.payload, strict=self.error is None)
                value = json.loads(text)
            except (KnxError, ValueError):
                value = None
        return {
            "source": self.source,
            "destination": self.destination,
            "service": self.service,
            "payload": self.payload.hex() if self.payload is not None else None,
            "dpt": self.dpt,
            "value": value,
            "error": getattr(self.error, "code", None) if self.error is not None else None,
            "name": self.name,
            "timestamp": self.timestamp,
        }


# Every telegram names two addresses; their texts are made once per address, not per telegram.
_SOURCE_TEXT: dict[int, str] = {}
_GROUP_TEXT: dict[int, str] = {}
_UNKNOWN = (None, None)


def _telegram_builder() -> Callable[..., Telegram]:
    """Makes Telegrams without the frozen dataclass's __init__, which costs twice as much on the
    dispatcher's path; the result is the same record."""
    new = object.__new__
    (s_source, s_destination, s_service, s_payload, s_dpt, s_value, s_error, s_name,
     s_timestamp) = (getattr(Telegram, f.name).__set__ for f in dataclasses.fields(Telegram))

    def build(source: str, destination: str, service: str, payload: Optional[bytes],
              dpt: Optional[str], value: Any, error: Optional[KnxError], name: Optional[str],
              timestamp: float) -> Telegram:
        telegram = new(Telegram)
        s_source(telegram, source)
        s_destination(telegram, destination)
        s_service(telegram, service)
        s_payload(telegram, payload)
        s_dpt(telegram, dpt)
        s_value(telegram, value)
        s_error(telegram, error)
        s_name(telegram, name)
        s_timestamp(telegram, timestamp)
        return telegram

    return build


_build_telegram = _telegram_builder()


def _dpt_table(dpts: DptsArg) -> dict[int, tuple[Optional[str], Optional[str]]]:
    """{raw group: (dpt, name)} from a mapping of dpts, of (dpt, name) pairs, or a dpt_map()."""
    if dpts is None:
        return {}
    if hasattr(dpts, "dpt_map"):
        dpts = dpts.dpt_map()
    if not isinstance(dpts, Mapping):
        raise TypeError(f"dpts must be a mapping or have dpt_map(), not {type(dpts).__name__}")
    table: dict[int, tuple[Optional[str], Optional[str]]] = {}
    for group, entry in dpts.items():
        if isinstance(entry, tuple):
            dpt, name = entry
        else:
            dpt, name = entry, None
        table[group_raw(group)] = (codec.normalize_dpt(dpt) if dpt is not None else None, name)
    return table


class _Bits:
    """Whether a datapoint travels in the small form (6 bits or fewer), looked up once per dpt."""

    def __init__(self) -> None:
        self._small: dict[str, bool] = {}

    def small(self, dpt: str) -> bool:
        known = self._small.get(dpt)
        if known is None:
            bits = codec.datapoint(dpt).bits
            known = self._small[dpt] = bits is not None and bits <= 6
        return known


# --- subscribers --------------------------------------------------------------------------------


class _Feed:
    """One iterator's bounded backlog: the dispatcher appends, one consumer takes.

    When the backlog is full the oldest telegram goes and is counted; the consumer hears the
    count once, at its next take, as a "transport/monitor-lagged" report.
    """

    def __init__(self, groups: Optional[GroupFilter], max_backlog: int) -> None:
        self.filter = groups
        self._max = max_backlog
        self._items: deque[Telegram] = deque()
        self._cond = threading.Condition(threading.Lock())
        self._lagged = 0
        self._ended = False
        self._error: Optional[BaseException] = None
        # Called (on the dispatcher thread, outside the lock) when an item arrives for a consumer
        # that said it is waiting: lets an asyncio consumer park on a future, not on the lock.
        self.wake: Optional[Callable[[], None]] = None
        self._waiting = False
        self.on_lag: Optional[Callable[[KnxTransportError], None]] = None
        self.client_stats: Optional[dict[str, int]] = None

    def deliver(self, telegram: Telegram) -> None:
        wake = None
        with self._cond:
            if self._ended:
                return
            if len(self._items) >= self._max:
                self._items.popleft()
                self._lagged += 1
                if self.client_stats is not None:
                    self.client_stats["lagged"] += 1
            self._items.append(telegram)
            self._cond.notify()
            if self._waiting:
                self._waiting = False
                wake = self.wake
        if wake is not None:
            wake()

    def dropped(self, count: int) -> None:
        wake = None
        with self._cond:
            if self._ended:
                return
            self._lagged += count
            self._cond.notify()
            if self._waiting:
                self._waiting = False
                wake = self.wake
        if wake is not None:
            wake()

    def end(self, error: Optional[BaseException] = None) -> None:
        wake = None
        with self._cond:
            if self._ended:
                return
            self._ended = True
            self._error = error
            self._cond.notify_all()
            if self._waiting:
                self._waiting = False
                wake = self.wake
        if wake is not None:
            wake()

    @property
    def ended(self) -> bool:
        return self._ended

    def take(self, timeout: Optional[float]) -> Optional[Telegram]:
        """The next telegram; None when `timeout` passed with none or the feed ended and drained.
        Raises the error the feed ended with, once drained."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                item = self._take_locked()
                if item is not None or self._ended:
                    break
                remaining = _SLICE if deadline is None else min(_SLICE, deadline - time.monotonic())
                if remaining <= 0:
                    return None
                self._cond.wait(remaining)
        return self._finish_take(item)

    def try_take(self) -> tuple[Optional[Telegram], bool]:
        """(item, ended) without waiting; if there is neither, marks the consumer as waiting so
        the next arrival calls `wake`."""
        with self._cond:
            item = self._take_locked()
            if item is None and not self._ended:
                self._waiting = True
                return None, False
        if item is None:
            return self._finish_take(None), True
        return self._finish_take(item), False

    def _take_locked(self) -> Optional[Telegram]:
        return self._items.popleft() if self._items else None

    def _finish_take(self, item: Optional[Telegram]) -> Optional[Telegram]:
        lagged = 0
        with self._cond:
            if self._lagged:
                lagged, self._lagged = self._lagged, 0
            error = self._error if item is None and self._ended and not self._items else None
            if error is not None:
                self._error = None
        if lagged:
            report = transport_error(
                "transport/monitor-lagged",
                f"the subscriber fell behind: {lagged} telegram{_plural(lagged)} dropped")
            if self.on_lag is not None:
                self.on_lag(report)
            else:
                logger.warning("%s", report)
        if error is not None:
            raise error
        return item


class _Callback:
    """A subscriber called on the dispatcher thread."""

    def __init__(self, callback: Callable[[Telegram], Any], groups: Optional[GroupFilter],
                 on_error: Optional[Callable[[KnxTransportError], Any]]) -> None:
        self.filter = groups
        self._callback = callback
        self._on_error = on_error
        self.ended = False

    def deliver(self, telegram: Telegram) -> None:
        if self.ended:
            return
        try:
            self._callback(telegram)
        except Exception:
            logger.exception("a telegram callback raised; the subscription carries on")

    def dropped(self, count: int) -> None:
        if self.ended:
            return
        report = transport_error(
            "transport/monitor-lagged",
            f"the monitor was full: {count} telegram{_plural(count)} dropped")
        if self._on_error is None:
            logger.warning("%s", report)
            return
        try:
            self._on_error(report)
        except Exception:
            logger.exception("an on_error callback raised; the subscription carries on")

    def end(self, error: Optional[BaseException] = None) -> None:
        self.ended = True


class Subscription:
    """A callback registered with `subscribe`; `cancel()` stops it (also from inside it)."""

    def __init__(self, client: "_Client", subscriber: Any) -> None:
        self._client = weakref.ref(client)
        self._subscriber = subscriber

    @property
    def active(self) -> bool:
        """True until cancelled or the client is closed."""
        return not self._subscriber.ended

    def cancel(self) -> None:
        """Stops deliveries; idempotent."""
        client = self._client()
        if client is not None:
            client._remove(self._subscriber)
        self._subscriber.end()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


class TelegramIterator(Iterator[Telegram]):
    """The iterator `telegrams()` returns: an independent subscription from the call on.

    It ends after `timeout` seconds without a telegram (never when None), when the client is
    closed, or when it is closed itself; dropping the last reference to it cancels it too.
    """

    def __init__(self, client: "_Client", feed: _Feed, timeout: Optional[float]) -> None:
        self._client = client
        self._feed = feed
        self._timeout = timeout

    def __iter__(self) -> "TelegramIterator":
        return self

    def __next__(self) -> Telegram:
        item = self._feed.take(self._timeout)
        if item is None:
            self.close()
            raise StopIteration
        return item

    def close(self) -> None:
        """Cancels the subscription; the iterator ends."""
        self._client._remove(self._feed)
        self._feed.end()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# --- read waiters -------------------------------------------------------------------------------


class _ReadWaiter:
    """Completed by the dispatcher with the first response for its group."""

    __slots__ = ("group", "_done", "telegram", "error", "complete")

    def __init__(self, group: int,
                 complete: Optional[Callable[["_ReadWaiter"], None]] = None) -> None:
        self.group = group
        self._done = threading.Event()
        self.telegram: Optional[Telegram] = None
        self.error: Optional[BaseException] = None
        # An extra notification (an asyncio future's completion), called on the dispatcher thread.
        self.complete = complete

    def finish(self, telegram: Optional[Telegram], error: Optional[BaseException]) -> None:
        if self._done.is_set():
            return
        self.telegram, self.error = telegram, error
        self._done.set()
        if self.complete is not None:
            self.complete(self)

    def wait(self, deadline: float) -> bool:
        while not self._done.is_set():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self._done.wait(min(_SLICE, remaining))
        return True


def _read_result(telegram: Telegram) -> Any:
    """What `read` returns for a response: its value, or the payload when no dpt is known."""
    if telegram.dpt is None:
        return telegram.payload
    if telegram.error is not None:
        raise telegram.error
    return telegram.value


# --- the shared client --------------------------------------------------------------------------


class _Client:
    """What a tunnel and a router share: sending, decoding, fan-out, reads and the dispatcher."""

    _subject = "client"

    def __init__(self, dpts: DptsArg, max_backlog: int) -> None:
        if max_backlog < 1:
            raise ValueError("max_backlog must be at least 1")
        self._table = _dpt_table(dpts)
        self._max_backlog = max_backlog
        self._bits = _Bits()
        # Reentrant: an abandoned iterator's finaliser may run while this thread holds it.
        self._cond = threading.Condition(threading.RLock())
        self._subscribers: tuple[Any, ...] = ()
        self._waiters: dict[int, list[_ReadWaiter]] = {}
        self._state_callbacks: list[Callable[[str], Any]] = []
        self._state_lock = threading.RLock()
        self._stats = {"sent": 0, "received": 0, "reconnects": 0, "lagged": 0, "undecodable": 0}
        self._sent_lock = threading.Lock()  # sends finish on any thread
        self._native_totals: dict[str, int] = {}
        self._last_error: Optional[KnxTransportError] = None
        self._closed = False
        self._close_event = threading.Event()
        self._session: Any = None  # the current native session, live or lost
        self._live: Any = None  # the session sends may use; None during an outage
        self._ended_error: Optional[BaseException] = None  # why a client without reconnect ended
        self._dispatcher: Optional[threading.Thread] = None

    def _start(self, session: Any) -> None:
        self._session = self._live = session
        self._dispatcher = threading.Thread(target=self._run, name="tavrel-dispatch", daemon=True)
        self._dispatcher.start()

    # -- public API --------------------------------------------------------------------------

    @property
    def connected(self) -> bool:
        """True while a connection (or, for a router, a working interface) is up."""
        live = self._live
        return live is not None and bool(live.connected)

    @property
    def last_error(self) -> Optional[KnxTransportError]:
        """The most recent transport error of the connection; stays after a reconnect."""
        return self._last_error

    @property
    def stats(self) -> dict[str, int]:
        """Counters: sent, received, reconnects, lagged, undecodable, and the native session's
        dropped, withheld and repeats summed over every connection."""
        totals = dict(self._native_totals)
        session = self._session
        if session is not None:
            try:
                for key, value in session.stats.items():
                    totals[key] = totals.get(key, 0) + value
            except Exception:
                pass
        result = {key: totals.get(key, 0) for key in ("dropped", "withheld", "repeats")}
        result.update(self._stats)
        return result

    @property
    def dpts(self) -> dict[str, tuple[Optional[str], Optional[str]]]:
        """The groups this client knows: {"1/2/3": (dpt, name)}."""
        return {group_text(raw): entry for raw, entry in self._table.items()}

    def write(self, group: GroupLike, dpt: Optional[str] = None, value: Any = None, *,
              payload: Optional[bytes] = None, timeout: float = 5.0,
              text_overflow: str = "refuse") -> None:
        """Sends a GroupValueWrite: a value with its dpt (or the one `dpts` gives), or raw
        `payload` octets. A refused value raises before any socket is touched."""
        self._send_value("write", group, dpt, value, payload, timeout, text_overflow)

    def respond(self, group: GroupLike, dpt: Optional[str] = None, value: Any = None, *,
                payload: Optional[bytes] = None, timeout: float = 5.0,
                text_overflow: str = "refuse") -> None:
        """Sends a GroupValueResponse, as `write` does."""
        self._send_value("response", group, dpt, value, payload, timeout, text_overflow)

    def read(self, group: GroupLike, dpt: Optional[str] = None, *, timeout: float = 2.0) -> Any:
        """Sends a GroupValueRead and returns the first GroupValueResponse for that group,
        decoded (the payload bytes when no dpt is known); raises TimeoutError when none comes."""
        if threading.current_thread() is self._dispatcher:
            raise RuntimeError("read() cannot be called from a telegram callback: it would wait "
                               "for the thread it runs on")
        raw = group_raw(group)
        deadline = time.monotonic() + timeout
        waiter = self._add_waiter(raw, dpt)
        try:
            self._send("read", raw, None, False, deadline)
            if not waiter.wait(deadline):
                raise TimeoutError(f"no response from {group_text(raw)} within {timeout} s")
        finally:
            self._remove_waiter(waiter)
        if waiter.error is not None:
            raise waiter.error
        assert waiter.telegram is not None
        return _read_result(self._retype(waiter.telegram, dpt))

    def telegrams(self, *, timeout: Optional[float] = None,
                  groups: GroupsArg = None) -> TelegramIterator:
        """An iterator over telegrams from now on; it ends after `timeout` s without one."""
        feed = self._new_feed(groups)
        return TelegramIterator(self, feed, timeout)

    def subscribe(self, callback: Callable[[Telegram], Any], *, groups: GroupsArg = None,
                  on_error: Optional[Callable[[KnxTransportError], Any]] = None) -> Subscription:
        """Calls `callback(telegram)` on the dispatcher thread for every telegram from now on.
        `on_error` receives lag reports, which are otherwise logged as warnings."""
        subscriber = _Callback(callback, _filter(groups), on_error)
        self._add(subscriber)
        return Subscription(self, subscriber)

    def on_state(self, callback: Callable[[str], Any]) -> None:
        """Calls `callback(state)` for every state change, in order: "connected",
        "disconnected", "reconnecting", "reconnected"."""
        with self._state_lock:
            self._state_callbacks.append(callback)

    def close(self) -> None:
        """Closes the connection, ends every iterator and joins the package's threads.
        Idempotent; may be called from a callback."""
        with self._cond:
            already = self._closed
            self._closed = True
            session = self._session
            self._live = None
            self._cond.notify_all()
        self._close_event.set()
        if not already and session is not None:
            session.close()
        dispatcher = self._dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- sending ----------------------------------------------------------------------------

    def _send_value(self, service: str, group: GroupLike, dpt: Optional[str], value: Any,
                    payload: Optional[bytes], timeout: float, text_overflow: str) -> None:
        deadline = time.monotonic() + timeout
        self._send(service, *self._prepare(group, dpt, value, payload, text_overflow), deadline)

    def _prepare(self, group: GroupLike, dpt: Optional[str], value: Any,
                 payload: Optional[bytes], text_overflow: str) -> tuple[int, bytes, bool]:
        """(raw group, payload octets, small form) of a write or response; refusals raise here,
        before any socket is touched."""
        raw = group_raw(group)
        known = dpt if dpt is not None else self._table.get(raw, (None, None))[0]
        if payload is not None:
            if value is not None:
                raise TypeError("give either a value or payload octets, not both")
            payload = bytes(payload)
            # With no dpt known the octets follow the APCI (the long form), as given.
            small = known is not None and self._bits.small(known)
            if small and (len(payload) != 1 or payload[0] > 0x3F):
                raise ValueError(f"{known} travels in the small form: the payload must be one "
                                 f"octet up to 0x3F, not {payload.hex()}")
            return raw, payload, small
        if known is None:
            raise ValueError(f"no datapoint type known for {group_text(raw)}: pass dpt, or "
                             f"name the group in dpts")
        return raw, codec.encode(known, value, text_overflow=text_overflow), self._bits.small(known)

    def _send(self, service: str, raw: int, payload: Optional[bytes], small: bool,
              deadline: float) -> None:
        """Sends once, waiting for a connection until `deadline` (time.monotonic())."""
        raise NotImplementedError

    def _count_sent(self) -> None:
        with self._sent_lock:
            self._stats["sent"] += 1

    def _closed_error(self) -> KnxTransportError:
        return transport_error("transport/closed", f"the {self._subject} is closed")

    def _not_connected(self, waited: bool) -> KnxTransportError:
        cause = self._last_error
        reason = f": {cause}" if cause is not None else ""
        if waited:
            message = f"the {self._subject} did not reconnect in time{reason}"
        else:
            message = f"the {self._subject} lost its connection{reason}"
        return transport_error("transport/not-connected", message)

    # -- subscribers -------------------------------------------------------------------------

    def _new_feed(self, groups: GroupsArg) -> _Feed:
        feed = _Feed(_filter(groups), self._max_backlog)
        feed.client_stats = self._stats
        self._add(feed)
        return feed

    def _add(self, subscriber: Any) -> None:
        with self._cond:
            if self._closed or self._ended_error is not None:
                subscriber.end(self._ended_error)
                return
            self._subscribers = self._subscribers + (subscriber,)

    def _remove(self, subscriber: Any) -> None:
        with self._cond:
            self._subscribers = tuple(s for s in self._subscribers if s is not subscriber)

    def _add_waiter(self, raw: int, dpt: Optional[str],
                    complete: Optional[Callable[[_ReadWaiter], None]] = None) -> _ReadWaiter:
        waiter = _ReadWaiter(raw, complete)
        with self._cond:
            if self._closed:
                raise self._closed_error()
            self._waiters.setdefault(raw, []).append(waiter)
        return waiter

    def _remove_waiter(self, waiter: _ReadWaiter) -> None:
        with self._cond:
            waiting = self._waiters.get(waiter.group)
            if waiting is not None and waiter in waiting:
                waiting.remove(waiter)
                if not waiting:
                    del self._waiters[waiter.group]

    # -- state -------------------------------------------------------------------------------

    def _notify(self, state: str) -> None:
        with self._state_lock:
            for callback in list(self._state_callbacks):
                try:
                    callback(state)
                except Exception:
                    logger.exception("an on_state callback raised")

    # -- the dispatcher ----------------------------------------------------------------------

    def _telegram(self, event: tuple) -> Telegram:
        _, source, destination, service, payload, timestamp = event
        dpt, name = self._table.get(destination, _UNKNOWN)
        value = None
        error = None
        if dpt is not None and payload is not None:
            try:
                value = codec.decode(dpt, payload, strict=True)
            except KnxError as refused:
                error = refused
                self._stats["undecodable"] += 1
                try:
                    value = codec.decode(dpt, payload, strict=False)
                except KnxError:
                    value = None
        source_text = _SOURCE_TEXT.get(source)
        if source_text is None:
            source_text = _SOURCE_TEXT[source] = _individual_text(source)
        destination_text = _GROUP_TEXT.get(destination)
        if destination_text is None:
            destination_text = _GROUP_TEXT[destination] = group_text(destination)
        return _build_telegram(source_text, destination_text, service, payload, dpt, value, error,
                               name, timestamp)

    def _retype(self, telegram: Telegram, dpt: Optional[str]) -> Telegram:
        """The telegram decoded with the dpt a read asked for, when it differs from the table's."""
        if dpt is None:
            return telegram
        dpt = codec.normalize_dpt(dpt) or dpt
        if dpt == telegram.dpt:
            return telegram
        if telegram.payload is None:
            return telegram
        error = None
        try:
            value = codec.decode(dpt, telegram.payload, strict=True)
        except KnxError as refused:
            error, value = refused, None
        return Telegram(telegram.source, telegram.destination, telegram.service, telegram.payload,
                        dpt, value, error, telegram.name, telegram.timestamp)

    def _dispatch(self, event: tuple) -> None:
        telegram = self._telegram(event)
        self._stats["received"] += 1
        raw = event[2]
        if telegram.service == "response" and raw in self._waiters:
            with self._cond:
                waiting = self._waiters.pop(raw, [])
            for waiter in waiting:
                waiter.finish(telegram, None)
        for subscriber in self._subscribers:
            if subscriber.filter is None or raw in subscriber.filter:
                subscriber.deliver(telegram)

    def _dropped(self, count: int) -> None:
        for subscriber in self._subscribers:
            subscriber.dropped(count)

    def _handle(self, events: list) -> Optional[BaseException]:
        """Dispatches a batch of session events; returns the loss it reported, if any."""
        lost = None
        for event in events:
            if self._closed:
                break
            kind = event[0]
            if kind == "telegram":
                self._dispatch(event)
            elif kind == "dropped":
                self._dropped(event[1])
            elif kind == "lost":
                lost = event[1]
        return lost

    def _run(self) -> None:
        raise NotImplementedError

    def _finish(self, error: Optional[BaseException]) -> None:
        """Ends every subscriber and fails every pending read, once the dispatcher stops."""
        with self._cond:
            if error is not None and not self._closed:
                self._ended_error = error
            # Keep the counters, let the session go: its descriptors live as long as it does.
            session, self._session, self._live = self._session, None, None
            if session is not None:
                self._absorb_native_stats(session)
            subscribers, self._subscribers = self._subscribers, ()
            waiting = [w for group in self._waiters.values() for w in group]
            self._waiters.clear()
        if session is not None:
            session.close()  # idempotent; matters when the dispatcher itself failed
        failure = error if error is not None else self._closed_error()
        for waiter in waiting:
            waiter.finish(None, failure)
        for subscriber in subscribers:
            subscriber.end(error)

    def _absorb_native_stats(self, session: Any) -> None:
        try:
            for key, value in session.stats.items():
                self._native_totals[key] = self._native_totals.get(key, 0) + value
        except Exception:
            pass


def _filter(groups: GroupsArg) -> Optional[GroupFilter]:
    return None if groups is None else GroupFilter(groups)


def _resolve(host: str, port: int) -> str:
    """The numeric IPv4 address of `host`, resolved now (at each connect)."""
    try:
        infos = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_DGRAM)
    except OSError as error:
        raise transport_error("transport/io",
                              f"cannot resolve gateway host {host!r}: {error}") from None
    return infos[0][4][0]


class Tunnel(_Client):
    """A KNXnet/IP tunnelling connection that reconnects itself (unless reconnect=False)."""

    _subject = "tunnel client"

    def __init__(self, host: str, port: int = 3671, *, local_ip: Optional[str] = None,
                 route_back: bool = False, dpts: DptsArg = None, reconnect: bool = True,
                 read_on_connect: Iterable[GroupLike] = (), connect_timeout: float = 5.0,
                 ack_timeout: float = 1.0, heartbeat: float = 60.0,
                 max_backlog: int = 10000) -> None:
        super().__init__(dpts, max_backlog)
        self._host = host
        self._port = port
        self._options = {"local_ip": local_ip, "route_back": route_back,
                         "ack_timeout": ack_timeout, "heartbeat": heartbeat}
        self._connect_timeout = connect_timeout
        self._reconnect = reconnect
        self._read_on_connect = tuple(group_raw(group) for group in read_on_connect)
        self._due_reads: deque[int] = deque()
        self._next_read_at = 0.0
        try:
            session = self._open(connect_timeout)
        except KnxTransportError as error:
            # The session says what failed; the program may hold several tunnels, so say where.
            raise transport_error(getattr(error, "code", None) or "transport/io",
                                  f"no tunnel to {host}:{port}: {error}") from None
        self._schedule_reads()
        self._start(session)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "connected" if self.connected else "disconnected"
        return f"<tavrel.Tunnel {self._host}:{self._port} {state}>"

    def _open(self, connect_timeout: float) -> Any:
        address = _resolve(self._host, self._port)
        return _native.TunnelSession(address, self._port, connect_timeout=connect_timeout,
                                     **self._options)

    def _schedule_reads(self) -> None:
        self._due_reads = deque(self._read_on_connect)
        self._next_read_at = time.monotonic()

    def _send(self, service: str, raw: int, payload: Optional[bytes], small: bool,
              deadline: float) -> None:
        failed = None
        while True:
            session = self._await_live(deadline, failed)
            try:
                session.send(service, raw, payload, small, max(deadline - time.monotonic(), 0.001))
            except KnxTransportError as error:
                # Nothing left the socket: wait for the next connection and send there.
                if getattr(error, "code", None) == "transport/not-connected" and self._reconnect:
                    failed = session
                    continue
                if getattr(error, "code", None) == "transport/closed" and self._closed:
                    raise self._closed_error() from None
                raise
            self._count_sent()
            return

    def _await_live(self, deadline: float, failed: Any) -> Any:
        waited = False
        with self._cond:
            while True:
                if self._closed:
                    raise self._closed_error()
                live = self._live
                if live is not None and live is not failed:
                    return live
                if not self._reconnect or self._ended_error is not None:
                    raise self._not_connected(False)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise self._not_connected(waited)
                waited = True
                self._cond.wait(min(_SLICE, remaining))

    def _run(self) -> None:
        ending: Optional[BaseException] = None
        try:
            while True:
                with self._cond:
                    if self._closed:
                        break
                    session = self._session
                wait = 1.0
                if self._due_reads:
                    wait = max(0.0, min(wait, self._next_read_at - time.monotonic()))
                events = session.next(wait)
                if events is None:
                    if self._closed:
                        break
                    lost: Optional[BaseException] = transport_error(
                        "transport/io", "the tunnel session ended")
                else:
                    lost = self._handle(events)
                if lost is None:
                    self._send_due_read(session)
                    continue
                if not self._recover(session, lost):
                    if not self._closed:
                        ending = lost
                    break
        except BaseException as error:  # keep the client's promises even on a bug
            logger.exception("the tavrel dispatcher stopped")
            ending = error
        finally:
            self._finish(ending)

    def _send_due_read(self, session: Any) -> None:
        if not self._due_reads or time.monotonic() < self._next_read_at:
            return
        raw = self._due_reads.popleft()
        self._next_read_at = time.monotonic() + 1.0 / _READS_PER_SECOND
        try:
            session.send("read", raw, None, False, 2.0)
            self._count_sent()
        except KnxError as error:
            logger.debug("read_on_connect for %s not sent: %s", group_text(raw), error)

    def _recover(self, lost_session: Any, error: BaseException) -> bool:
        """Reports the loss, then reconnects with back-off; False when the client must end."""
        with self._cond:
            if self._live is lost_session:
                self._live = None
            if isinstance(error, KnxTransportError):
                self._last_error = error
            closed = self._closed
        self._absorb_native_stats(lost_session)
        lost_session.close()
        if closed:
            return False
        self._notify("disconnected")
        if not self._reconnect:
            with self._cond:
                self._session = None
            return False
        self._notify("reconnecting")
        delay = 0.0
        while True:
            if delay and self._close_event.wait(delay):
                return False
            if self._closed:
                return False
            try:
                session = self._open(min(self._connect_timeout, _RECONNECT_ATTEMPT_LIMIT))
            except KnxTransportError as refused:
                self._last_error = refused
                logger.info("reconnect to %s:%s failed: %s", self._host, self._port, refused)
                delay = _BACKOFF_FIRST if delay == 0 else min(delay * 2, _BACKOFF_LARGEST)
                continue
            with self._cond:
                if self._closed:
                    abandon = True
                else:
                    abandon = False
                    self._session = self._live = session
                    self._stats["reconnects"] += 1
                    self._cond.notify_all()
            if abandon:
                session.close()
                return False
            self._schedule_reads()
            self._notify("reconnected")
            return True


# The individual address a KNX device carries until it is configured. A router needs some
# source: knxd, for one, relays nothing that comes from 0.0.0.
DEFAULT_ROUTER_SOURCE = "15.15.255"


class Router(_Client):
    """A KNXnet/IP routing client on a multicast group.

    ``source`` is the individual address its telegrams carry; None means 15.15.255, the address
    of an unconfigured KNX device.
    """

    _subject = "routing client"

    def __init__(self, multicast_group: str = "224.0.23.12", port: int = 3671, *,
                 local_ip: Optional[str] = None, source: Optional[str] = None,
                 loopback: bool = False, ttl: Optional[int] = None, dpts: DptsArg = None,
                 max_backlog: int = 10000) -> None:
        super().__init__(dpts, max_backlog)
        self._group = multicast_group
        self._port = port
        self._interface_up = True
        if source is None:
            source = DEFAULT_ROUTER_SOURCE
        session = _native.RouterSession(multicast_group, port, local_ip=local_ip, source=source,
                                        loopback=loopback, ttl=ttl)
        self._start(session)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "connected" if self.connected else "disconnected"
        return f"<tavrel.Router {self._group}:{self._port} {state}>"

    @property
    def connected(self) -> bool:
        return not self._closed and self._interface_up

    def _send(self, service: str, raw: int, payload: Optional[bytes], small: bool,
              deadline: float) -> None:
        # A datagram that failed to go out was not sent: trying again cannot send it twice.
        while True:
            session = self._session
            if self._closed or session is None:
                raise self._closed_error()
            try:
                session.send(service, raw, payload, small, max(deadline - time.monotonic(), 0.001))
            except KnxTransportError as error:
                code = getattr(error, "code", None)
                if code == "transport/closed" and self._closed:
                    raise self._closed_error() from None
                if code != "transport/io":
                    raise
                self._interface_lost(error)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise self._not_connected(True) from error
                self._close_event.wait(min(0.25, remaining))
                continue
            self._count_sent()
            if not self._interface_up:
                self._interface_back()
            return

    def _interface_lost(self, error: KnxTransportError) -> None:
        with self._state_lock:
            self._last_error = error
            if not self._interface_up:
                return
            self._interface_up = False
            self._notify("disconnected")

    def _interface_back(self) -> None:
        with self._state_lock:
            if self._interface_up:
                return
            self._interface_up = True
            self._notify("reconnected")

    def _run(self) -> None:
        ending: Optional[BaseException] = None
        try:
            while not self._closed:
                events = self._session.next(1.0)
                if events is None:
                    break
                self._handle(events)
        except BaseException as error:
            logger.exception("the tavrel dispatcher stopped")
            ending = error
        finally:
            self._finish(ending)
