"""The tavrel clients against xknx, and their behaviour over time.

As a module (run.py calls `measure`): a gateway floods one receiver at the pace it acknowledges
(5,000 telegrams, each carrying its sequence number as 7.001), once for tavrel.Tunnel and once
for an xknx tunnel whose telegram callback decodes the same type; each receiver runs in its own
process and reports what it got and the CPU its process spent per telegram. Then a
tavrel.aio program takes the same flood while it sends 1,000 writes, and a 10 ms probe task
reports the largest gap between its wake-ups.

As a script:
  clients.py receive tavrel|xknx PORT COUNT IDLE   one receiver (prints "ready", then JSON)
  clients.py probe PORT COUNT WRITES                the asyncio probe (prints "ready", then JSON)
  clients.py soak [CYCLES]                          reconnect cycles against a scripted gateway,
                                                    printing threads, descriptors,
                                                    subscriptions and memory as it goes
"""

import asyncio
import json
import os
import pathlib
import struct
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import project_rows  # noqa: E402
from flood import xknx_receive  # noqa: E402
from flood_gateway import CHANNEL, FloodGateway, header  # noqa: E402

GROUP = "1/2/4"


# --- receivers (child processes) ---------------------------------------------------------------

def receive_tavrel(port, count, idle):
    """A subscribe callback, as xknx's telegram callback: it runs on the client's dispatcher."""
    import tavrel

    seen = set()
    state = {"received": 0, "first": None, "last": None, "cpu_first": None}
    done = threading.Event()

    def on_telegram(telegram):
        now = time.perf_counter()
        if state["first"] is None:
            state["first"], state["cpu_first"] = now, time.process_time()
        state["last"] = now
        state["received"] += 1
        seen.add(telegram.value)
        if state["received"] >= count:
            done.set()

    knx = tavrel.Tunnel("127.0.0.1", port, reconnect=False, dpts={GROUP: "7.001"})
    knx.subscribe(on_telegram, groups=[GROUP])
    print("ready", flush=True)
    try:
        waited_for = None
        while not done.wait(30 if state["first"] is None else idle):
            if state["last"] == waited_for or state["first"] is None:
                break  # nothing new during the wait: the flood is over
            waited_for = state["last"]
        cpu = time.process_time() - (state["cpu_first"] or 0)
        lagged = knx.stats["lagged"] + knx.stats["dropped"]
    finally:
        knx.close()
    first, last = state["first"], state["last"]
    return {"received": state["received"], "unique": len(seen), "lagged": lagged,
            "seconds": (last - first) if first else 0.0, "cpu_s": cpu}


async def receive_xknx(port, count, idle):
    """xknx's telegram callback, decoding the same type as ours does."""
    from xknx.dpt.dpt_7 import DPT2ByteUnsigned
    from xknx.io import ConnectionConfig, ConnectionType

    config = ConnectionConfig(connection_type=ConnectionType.TUNNELING, gateway_ip="127.0.0.1",
                              gateway_port=port, local_ip="127.0.0.1")
    return await xknx_receive(config, GROUP, count, idle,
                              lambda telegram: DPT2ByteUnsigned.from_knx(telegram.payload.value))


async def probe(port, count, writes):
    import tavrel.aio

    gaps = []
    stop = asyncio.Event()

    async def ticker():
        last = time.perf_counter()
        while not stop.is_set():
            await asyncio.sleep(0.01)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    async with tavrel.aio.Tunnel("127.0.0.1", port, reconnect=False, dpts={GROUP: "7.001"},
                                 max_backlog=count) as knx:
        telegrams = knx.telegrams(timeout=5)
        tick = asyncio.create_task(ticker())
        print("ready", flush=True)
        received = 0

        async def consume():
            nonlocal received
            async for _ in telegrams:
                received += 1
                if received == count:
                    return

        consumer = asyncio.create_task(consume())
        for index in range(writes):
            await knx.write("1/2/5", "7.001", index)
        await consumer
        stop.set()
        await tick
    return {"received": received, "writes": writes, "largest_gap_ms": max(gaps) * 1000,
            "ticks": len(gaps)}


# --- the soak ------------------------------------------------------------------------------------

def disconnect_request(gateway):
    hpai = bytes([0x08, 0x01, 127, 0, 0, 1]) + struct.pack(">H", gateway.port)
    body = bytes([CHANNEL, 0x00]) + hpai
    gateway.socket.sendto(header(0x0209, len(body)) + body, gateway.client)


def soak(cycles):
    import gc

    import tavrel

    def figures(knx):
        with open("/proc/self/statm") as statm:
            rss_pages = int(statm.read().split()[1])
        return {"threads": threading.active_count(), "fds": len(os.listdir("/proc/self/fd")),
                "subscriptions": len(knx._subscribers),
                "rss_mb": round(rss_pages * os.sysconf("SC_PAGE_SIZE") / 2**20, 2)}

    gateway = FloodGateway()
    knx = tavrel.Tunnel("127.0.0.1", gateway.port, heartbeat=5.0)
    reconnected = threading.Semaphore(0)
    knx.on_state(lambda state: state == "reconnected" and reconnected.release())
    knx.subscribe(lambda telegram: None)
    iterator = knx.telegrams()
    started = time.monotonic()
    print(json.dumps({"cycle": 0, **figures(knx)}), flush=True)
    try:
        for cycle in range(1, cycles + 1):
            disconnect_request(gateway)
            if not reconnected.acquire(timeout=10):
                raise SystemExit(f"cycle {cycle}: no reconnection within 10 s")
            if cycle % 100 == 0 or cycle == cycles:
                gc.collect()
                print(json.dumps({"cycle": cycle, **figures(knx),
                                  "reconnects": knx.stats["reconnects"],
                                  "seconds": round(time.monotonic() - started, 1)}), flush=True)
    finally:
        del iterator
        knx.close()
        gateway.close()
    print(json.dumps({"closed": True, "threads": threading.active_count(),
                      "fds": len(os.listdir("/proc/self/fd"))}), flush=True)


# --- run.py's side --------------------------------------------------------------------------------

def child(*args):
    return subprocess.Popen([sys.executable, str(HERE / "clients.py"), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def started(process):
    line = process.stdout.readline()
    if line.strip() != "ready":
        process.kill()
        raise RuntimeError(f"child did not start: {line}{process.stderr.read()[-3000:]}")
    return process


def finished(process):
    out, err = process.communicate(timeout=300)
    if process.returncode != 0:
        raise RuntimeError(f"child failed: {err[-3000:]}")
    return json.loads(out.strip().splitlines()[-1])


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def measure(build, quick, log):
    """Children import this tree's package: run.py puts `build` on their PYTHONPATH."""
    project_rows.stage_package(build)
    count = 2000 if quick else 5000
    runs = {"tavrel": [], "xknx": []}
    for repetition in range(2 if quick else 3):
        for side in runs:
            log(f"clients: acknowledgement-paced flood {repetition + 1}, {side}")
            gateway = FloodGateway()
            try:
                receiver = started(child("receive", side, gateway.port, count, 2))
                gateway.flood(count)
                runs[side].append(finished(receiver))
            finally:
                gateway.close()
    flood = {}
    for side, results in runs.items():
        flood[side] = {"lost": [count - r["unique"] for r in results],
                       "lagged": [r["lagged"] for r in results],
                       "cpu_us_per_telegram": median([r["cpu_s"] / max(r["received"], 1) * 1e6
                                                      for r in results]),
                       "per_s": median([r["received"] / r["seconds"] for r in results
                                        if r["seconds"] > 0] or [0])}
    gaps = []
    for repetition in range(2 if quick else 3):
        log(f"clients: asyncio probe {repetition + 1}")
        gateway = FloodGateway()
        try:
            prober = started(child("probe", gateway.port, count, 1000))
            gateway.flood(count)
            gaps.append(finished(prober))
        finally:
            gateway.close()
    return {"sent": count, "flood": flood,
            "cpu_ratio": flood["xknx"]["cpu_us_per_telegram"] / flood["tavrel"]["cpu_us_per_telegram"],
            "probe": {"largest_gap_ms": max(g["largest_gap_ms"] for g in gaps),
                      "received": [g["received"] for g in gaps]}}


def rows(result, row, fmt):
    """The benchmark table's rows for these measurements."""
    ours, peer = result["flood"]["tavrel"], result["flood"]["xknx"]
    row(f"tavrel.Tunnel, gateway flooding at the ack pace ({result['sent']}): lost per run / lag",
        f"{ours['lost']} / {ours['lagged']}", f"{peer['lost']} (xknx)", "", "0, as xknx")
    row("tavrel.Tunnel consumer CPU per decoded telegram, us",
        fmt(ours["cpu_us_per_telegram"], 1), fmt(peer["cpu_us_per_telegram"], 1) + " (xknx)",
        fmt(result["cpu_ratio"], 2) + "x", ">= 5x")
    row("tavrel.aio: largest gap of a 10 ms probe under the flood and 1000 writes, ms",
        fmt(result["probe"]["largest_gap_ms"], 1), "", "", "< 50")


def main():
    mode = sys.argv[1]
    if mode == "receive":
        side, port, count, idle = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
        if side == "tavrel":
            result = receive_tavrel(port, count, idle)
        else:
            result = asyncio.run(receive_xknx(port, count, idle))
    elif mode == "probe":
        result = asyncio.run(probe(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif mode == "soak":
        soak(int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
        return
    else:
        raise SystemExit(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
