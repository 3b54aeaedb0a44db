"""tavrel.aio over a stand-in session: awaits settle from the client's own threads, async and
plain callbacks, cancellation, and a loop that is never blocked."""

import asyncio
import threading

import pytest

import tavrel
import tavrel._native
import tavrel.aio
from fake_session import FakeSession

GROUP = 0x0A03  # 1/2/3


@pytest.fixture
def fake(monkeypatch):
    FakeSession.made = []
    FakeSession.refusals = []
    monkeypatch.setattr(tavrel._native, "TunnelSession", FakeSession, raising=False)
    yield FakeSession


def package_threads():
    return [t for t in threading.enumerate() if t.name.startswith("tavrel-")]


def test_write_read_iterate_subscribe_and_close(fake):
    async def main():
        async with tavrel.aio.Tunnel("127.0.0.1", reconnect=False) as knx:
            session = fake.made[0]
            await knx.write("1/2/4", payload=b"\x01\x02")
            assert session.sent == [("write", 0x0A04, b"\x01\x02", False)]

            plain, awaited = [], []

            async def slow(telegram):
                await asyncio.sleep(0)
                awaited.append(telegram.payload)

            knx.subscribe(plain.append)
            knx.subscribe(slow)
            telegrams = knx.telegrams(timeout=2)

            async def answer():
                while len(session.sent) < 2:
                    await asyncio.sleep(0.005)
                session.telegram(GROUP, b"\x09", service="response")

            responder = asyncio.create_task(answer())
            assert await knx.read("1/2/3", timeout=3) == b"\x09"
            await responder
            got = []
            async for telegram in telegrams:
                got.append(telegram.payload)
                break
            assert got == [b"\x09"]
            for _ in range(50):
                if len(awaited) == 1 and len(plain) == 1:
                    break
                await asyncio.sleep(0.02)
            assert [t.payload for t in plain] == awaited == [b"\x09"]
        assert package_threads() == []

    asyncio.run(main())


def test_cancelling_100_pending_reads_leaves_the_client_usable(fake):
    async def main():
        async with tavrel.aio.Tunnel("127.0.0.1", reconnect=False) as knx:
            session = fake.made[0]
            reads = [asyncio.create_task(knx.read(GROUP, timeout=30)) for _ in range(100)]
            await asyncio.sleep(0.2)
            for task in reads:
                task.cancel()
            results = await asyncio.gather(*reads, return_exceptions=True)
            assert all(isinstance(r, asyncio.CancelledError) for r in results)
            assert knx._client._waiters == {}

            async def answer():
                while not any(s == ("read", 0x0A05, None, False) for s in session.sent):
                    await asyncio.sleep(0.005)
                session.telegram(0x0A05, b"\x01", service="response")

            responder = asyncio.create_task(answer())
            assert await knx.read("1/2/5", timeout=3) == b"\x01"
            await responder
            await knx.write("1/2/3", payload=b"\x00")

    asyncio.run(main())


def test_a_read_times_out_with_the_builtin_error(fake):
    async def main():
        async with tavrel.aio.Tunnel("127.0.0.1", reconnect=False) as knx:
            with pytest.raises(TimeoutError, match="no response from 1/2/3 within 0.2 s"):
                await knx.read("1/2/3", timeout=0.2)

    asyncio.run(main())
