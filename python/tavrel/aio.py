"""The clients for asyncio: `tavrel.aio.Tunnel` and `tavrel.aio.Router`.

They take the blocking clients' arguments and run on the same native sessions and the same
dispatcher; nothing here blocks the event loop. Threading contract: a connected client owns one
sender thread ("tavrel-send") that performs connects, sends (a tunnel's send waits for the
gateway's acknowledgement) and the final close, one job at a time; every wait on the loop is a
future completed through `loop.call_soon_threadsafe`, by the sender or by the dispatcher (read
responses, telegrams, state changes). Nothing is parked in the loop's default executor, which a
few pending reads would exhaust. `close` joins the sender after the blocking client has joined
its dispatcher.
"""

from __future__ import annotations

import asyncio
import inspect
import queue
import threading
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Iterable
from typing import Any, Optional, Union

from _tavrel import KnxTransportError

from tavrel import client as _blocking
from tavrel.address import GroupLike, group_raw, group_text
from tavrel.client import DptsArg, GroupsArg, Telegram, _Feed, _read_result, logger

__all__ = ["Router", "Subscription", "Tunnel"]

Callback = Callable[[Telegram], Union[None, Awaitable[None]]]

# An async consumer taking a ready backlog hands the loop back after this long, so a burst never
# becomes one long callback (other threads holding the interpreter lock count too).
_YIELD_AFTER = 0.005


def _settle(future: asyncio.Future, result: Any, error: Optional[BaseException]) -> None:
    if future.done():
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


def _post(loop: asyncio.AbstractEventLoop, function: Callable[..., Any], *args: Any) -> None:
    try:
        loop.call_soon_threadsafe(function, *args)
    except RuntimeError:  # the loop was closed meanwhile: nobody is waiting any more
        pass


def _run_maybe_async(loop: asyncio.AbstractEventLoop, tasks: set, function: Callable[..., Any],
                     *args: Any) -> None:
    try:
        result = function(*args)
    except Exception:
        logger.exception("a tavrel callback raised")
        return
    if inspect.isawaitable(result):
        task = loop.create_task(_guard(result))
        tasks.add(task)
        task.add_done_callback(tasks.discard)


async def _guard(awaitable: Awaitable[Any]) -> None:
    try:
        await awaitable
    except asyncio.CancelledError:
        raise
    except Exception:
        logger.exception("a tavrel callback raised")


class _Sender:
    """One thread running blocking jobs in order; each job's outcome settles a loop future."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._jobs: queue.SimpleQueue[Optional[tuple[Callable[[], Any], asyncio.Future]]]
        self._jobs = queue.SimpleQueue()
        self._finished: asyncio.Future = loop.create_future()
        self._thread = threading.Thread(target=self._work, name="tavrel-send", daemon=True)
        self._thread.start()

    def submit(self, job: Callable[[], Any]) -> asyncio.Future:
        future = self._loop.create_future()
        self._jobs.put((job, future))
        return future

    def _work(self) -> None:
        try:
            while True:
                item = self._jobs.get()
                if item is None:
                    return
                job, future = item
                if future.cancelled():  # the awaiting task gave up before the job started
                    continue
                try:
                    result, error = job(), None
                except BaseException as raised:
                    result, error = None, raised
                _post(self._loop, _settle, future, result, error)
        finally:
            _post(self._loop, _settle, self._finished, None, None)

    async def stop(self) -> None:
        self._jobs.put(None)
        await asyncio.shield(self._finished)
        self._thread.join()  # the thread has posted its last act; this returns at once


class Subscription:
    """A callback registered with `subscribe`; `cancel()` stops it."""

    def __init__(self, telegrams: "AsyncTelegramIterator", task: asyncio.Task) -> None:
        self._telegrams = telegrams
        self._task = task

    @property
    def active(self) -> bool:
        return not self._task.done()

    def cancel(self) -> None:
        """Stops deliveries; idempotent."""
        self._telegrams.close()
        self._task.cancel()


class AsyncTelegramIterator(AsyncIterator[Telegram]):
    """`async for` over telegrams from the call on; ends after `timeout` s without one, when
    the client closes, or on `close()`."""

    def __init__(self, client: "_blocking._Client", feed: _Feed, timeout: Optional[float],
                 loop: asyncio.AbstractEventLoop) -> None:
        self._client = client
        self._feed = feed
        self._timeout = timeout
        self._loop = loop
        self._future: Optional[asyncio.Future] = None
        self._resumed = time.perf_counter()
        feed.wake = self._wake

    def _wake(self) -> None:  # on the dispatcher thread
        _post(self._loop, self._woken)

    def _woken(self) -> None:
        if self._future is not None and not self._future.done():
            self._future.set_result(None)

    def __aiter__(self) -> "AsyncTelegramIterator":
        return self

    async def __anext__(self) -> Telegram:
        if time.perf_counter() - self._resumed > _YIELD_AFTER:
            await asyncio.sleep(0)
            self._resumed = time.perf_counter()
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        while True:
            self._future = self._loop.create_future()
            item, ended = self._feed.try_take()
            if item is not None:
                return item
            if ended:
                raise StopAsyncIteration
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                self.close()
                raise StopAsyncIteration
            try:
                await asyncio.wait_for(self._future, remaining)
            except asyncio.TimeoutError:
                self.close()
                raise StopAsyncIteration from None
            self._resumed = time.perf_counter()

    def close(self) -> None:
        """Cancels the subscription; the iterator ends."""
        self._client._remove(self._feed)
        self._feed.end()

    async def aclose(self) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class _AioClient:
    _blocking_type: type = _blocking._Client

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._args = args
        self._kwargs = kwargs
        self._client: Any = None
        self._sender: Optional[_Sender] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._tasks: set[asyncio.Task] = set()
        self._closed = False

    async def connect(self) -> "_AioClient":
        """Connects (the blocking constructor runs on the sender thread) or raises."""
        if self._client is not None:
            return self
        self._loop = asyncio.get_running_loop()
        self._sender = _Sender(self._loop)

        def construct() -> None:
            self._client = self._blocking_type(*self._args, **self._kwargs)

        try:
            await self._sender.submit(construct)
        except BaseException:
            # The job may still finish after a cancellation: close whatever it made.
            self._sender.submit(lambda: self._client is not None and self._client.close())
            await asyncio.shield(self._sender.stop())
            raise
        return self

    async def __aenter__(self) -> "_AioClient":
        return await self.connect()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def _connected_client(self) -> Any:
        if self._client is None:
            raise RuntimeError("not connected: use `async with` or await connect() first")
        return self._client

    @property
    def connected(self) -> bool:
        return self._client is not None and self._client.connected

    @property
    def stats(self) -> dict[str, int]:
        return self._connected_client().stats

    @property
    def last_error(self) -> Optional[KnxTransportError]:
        return None if self._client is None else self._client.last_error

    @property
    def dpts(self) -> dict[str, tuple[Optional[str], Optional[str]]]:
        return self._connected_client().dpts

    async def _send(self, service: str, raw: int, payload: Optional[bytes], small: bool,
                    timeout: float) -> None:
        client = self._connected_client()
        deadline = time.monotonic() + timeout
        assert self._sender is not None
        await self._sender.submit(lambda: client._send(service, raw, payload, small, deadline))

    async def write(self, group: GroupLike, dpt: Optional[str] = None, value: Any = None, *,
                    payload: Optional[bytes] = None, timeout: float = 5.0,
                    text_overflow: str = "refuse") -> None:
        """As `tavrel.Tunnel.write`; a refused value raises before anything is queued."""
        client = self._connected_client()
        raw, octets, small = client._prepare(group, dpt, value, payload, text_overflow)
        await self._send("write", raw, octets, small, timeout)

    async def respond(self, group: GroupLike, dpt: Optional[str] = None, value: Any = None, *,
                      payload: Optional[bytes] = None, timeout: float = 5.0,
                      text_overflow: str = "refuse") -> None:
        """As `tavrel.Tunnel.respond`."""
        client = self._connected_client()
        raw, octets, small = client._prepare(group, dpt, value, payload, text_overflow)
        await self._send("response", raw, octets, small, timeout)

    async def read(self, group: GroupLike, dpt: Optional[str] = None, *,
                   timeout: float = 2.0) -> Any:
        """As `tavrel.Tunnel.read`: the first response for the group, or TimeoutError."""
        client = self._connected_client()
        loop = asyncio.get_running_loop()
        raw = group_raw(group)
        deadline = time.monotonic() + timeout
        answered = loop.create_future()

        def complete(waiter: Any) -> None:  # on the dispatcher thread
            _post(loop, _settle, answered, waiter, None)

        waiter = client._add_waiter(raw, dpt, complete)
        try:
            await self._send("read", raw, None, False, timeout)
            try:
                await asyncio.wait_for(answered, max(deadline - time.monotonic(), 0))
            except asyncio.TimeoutError:
                raise TimeoutError(
                    f"no response from {group_text(raw)} within {timeout} s") from None
        finally:
            client._remove_waiter(waiter)
        if waiter.error is not None:
            raise waiter.error
        return _read_result(client._retype(waiter.telegram, dpt))

    def telegrams(self, *, timeout: Optional[float] = None,
                  groups: GroupsArg = None) -> AsyncTelegramIterator:
        """An async iterator over telegrams from now on."""
        client = self._connected_client()
        return AsyncTelegramIterator(client, client._new_feed(groups), timeout,
                                     asyncio.get_running_loop())

    def subscribe(self, callback: Callback, *, groups: GroupsArg = None,
                  on_error: Optional[Callable[[KnxTransportError], Any]] = None) -> Subscription:
        """Calls `callback(telegram)` on the loop (awaited when it is a coroutine function), in
        order; `on_error` receives lag reports, which are otherwise logged as warnings."""
        client = self._connected_client()
        loop = asyncio.get_running_loop()
        feed = client._new_feed(groups)
        if on_error is not None:
            feed.on_lag = lambda report: _run_maybe_async(loop, self._tasks, on_error, report)
        telegrams = AsyncTelegramIterator(client, feed, None, loop)

        async def pump() -> None:
            async for telegram in telegrams:
                try:
                    result = callback(telegram)
                    if inspect.isawaitable(result):
                        await result
                except asyncio.CancelledError:
                    raise
                except Exception:
                    logger.exception("a telegram callback raised; the subscription carries on")

        task = loop.create_task(pump())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return Subscription(telegrams, task)

    def on_state(self, callback: Callable[[str], Any]) -> None:
        """Calls `callback(state)` on the loop for every state change, in order."""
        client = self._connected_client()
        loop = asyncio.get_running_loop()
        client.on_state(
            lambda state: _post(loop, _run_maybe_async, loop, self._tasks, callback, state))

    async def close(self) -> None:
        """Closes the client and joins its threads; idempotent."""
        if self._closed or self._client is None:
            self._closed = True
            return
        self._closed = True
        loop = asyncio.get_running_loop()
        closed = loop.create_future()
        client = self._client

        # Not on the sender: a write waiting out an outage there would hold the close back, and
        # the close is what wakes it.
        def run_close() -> None:
            try:
                client.close()
            finally:
                _post(loop, _settle, closed, None, None)

        closer = threading.Thread(target=run_close, name="tavrel-close", daemon=True)
        closer.start()
        await asyncio.shield(closed)
        closer.join()
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)
        assert self._sender is not None
        await self._sender.stop()


class Tunnel(_AioClient):
    """`tavrel.Tunnel` for asyncio; the same arguments."""

    _blocking_type = _blocking.Tunnel

    def __init__(self, host: str, port: int = 3671, *, local_ip: Optional[str] = None,
                 route_back: bool = False, dpts: DptsArg = None, reconnect: bool = True,
                 read_on_connect: Iterable[GroupLike] = (), connect_timeout: float = 5.0,
                 ack_timeout: float = 1.0, heartbeat: float = 60.0,
                 max_backlog: int = 10000) -> None:
        super().__init__(host, port, local_ip=local_ip, route_back=route_back, dpts=dpts,
                         reconnect=reconnect, read_on_connect=tuple(read_on_connect),
                         connect_timeout=connect_timeout, ack_timeout=ack_timeout,
                         heartbeat=heartbeat, max_backlog=max_backlog)

    async def __aenter__(self) -> "Tunnel":
        await self.connect()
        return self


class Router(_AioClient):
    """`tavrel.Router` for asyncio; the same arguments."""

    _blocking_type = _blocking.Router

    def __init__(self, multicast_group: str = "224.0.23.12", port: int = 3671, *,
                 local_ip: Optional[str] = None, source: Optional[str] = None,
                 loopback: bool = False, ttl: Optional[int] = None, dpts: DptsArg = None,
                 max_backlog: int = 10000) -> None:
        super().__init__(multicast_group, port, local_ip=local_ip, source=source,
                         loopback=loopback, ttl=ttl, dpts=dpts, max_backlog=max_backlog)

    async def __aenter__(self) -> "Router":
        await self.connect()
        return self
