"""tavrel.aio against real peers: a loop in debug mode that never sees a slow callback while a
scripted gateway floods it and it writes, and the README's long-running example against knxd."""

import asyncio
import logging
import pathlib
import re
import threading

import tavrel
import tavrel.aio
from fault_gateway import TUNNELLING_ACK, TUNNELLING_REQUEST, FaultGateway

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


class PacedGateway(FaultGateway):
    """Pushes each telegram as soon as the client acknowledged the previous one."""

    def __init__(self):
        self.acknowledged = threading.Condition()
        super().__init__()

    def _answer(self, service, body, sender):
        if service == TUNNELLING_ACK:
            with self.acknowledged:
                self.acknowledged.notify_all()
        super()._answer(service, body, sender)

    def push(self, destination, value) -> bool:
        channel, address, sequence, datagram = self._next_group_write(destination, value, "1.1.5")
        for _ in range(2):  # one repeat, as a gateway does
            with self.acknowledged:
                self.socket.sendto(datagram, address)
                if self.acknowledged.wait_for(
                        lambda: (channel, sequence) in self.acks_from_client[-4:], 1.0):
                    return True
        return False


def test_no_slow_callback_while_5000_telegrams_arrive_and_1000_writes_go_out(caplog):
    gateway = PacedGateway()
    count, writes = 5000, 1000
    pushed = []

    def flood():
        for index in range(count):
            pushed.append(gateway.push("1/2/3", index % 64))

    async def main():
        loop = asyncio.get_running_loop()
        loop.slow_callback_duration = 0.05
        async with tavrel.aio.Tunnel("127.0.0.1", gateway.port, reconnect=False,
                                     dpts={"1/2/3": "5.010"}) as knx:
            received = []
            telegrams = knx.telegrams(timeout=10)

            async def consume():
                async for telegram in telegrams:
                    received.append(telegram.value)
                    if len(received) == count:
                        return

            consumer = asyncio.create_task(consume())
            flooder = threading.Thread(target=flood)
            flooder.start()
            for index in range(writes):
                await knx.write("1/2/4", "5.010", index % 256)
            await consumer
            await loop.run_in_executor(None, flooder.join)
            return received, knx.stats

    try:
        with caplog.at_level(logging.WARNING, logger="asyncio"):
            received, stats = asyncio.run(main(), debug=True)
    finally:
        gateway.close()
    assert all(pushed) and len(pushed) == count
    assert received == [index % 64 for index in range(count)]
    assert stats["sent"] == writes
    assert gateway.services().count(TUNNELLING_REQUEST) == writes
    slow = [r.getMessage() for r in caplog.records if "took" in r.getMessage()]
    assert slow == []


def readme_example() -> str:
    text = README.read_text()
    section = text.split("## Long-running programs", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_long_running_example_reconnects_rereads_and_reacts(shared_knxd, capsys):
    namespace = {"__name__": "readme_example"}
    exec(compile(readme_example(), "README.md", "exec"), namespace)

    async def main():
        program = asyncio.create_task(namespace["main"]("127.0.0.1", shared_knxd.port))
        await asyncio.sleep(0.5)
        async with tavrel.aio.Tunnel("127.0.0.1", shared_knxd.port, reconnect=False) as other:
            lights = other.telegrams(timeout=5, groups=["1/0/2"])
            await other.write("1/0/1", "1.001", True)
            async for telegram in lights:
                assert telegram.payload == b"\x01"
                break
            else:
                raise AssertionError("the example did not switch the light")
        program.cancel()
        try:
            await program
        except asyncio.CancelledError:
            pass

    asyncio.run(main())
    printed = capsys.readouterr().out
    assert "Hall switch True" in printed
