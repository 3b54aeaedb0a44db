"""Shared pieces of the benchmarks: medians, free ports, a knxd gateway on loopback, and running a
measurement in a child process so that each side has its own interpreter and peak memory."""

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The knxd launcher is the tests' own, so that both run the same gateway.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from knxd_peer import KnxdProcess, free_udp_port, start_knxd  # noqa: E402,F401


def median(values):
    return statistics.median(values) if values else None


def percentile(values, fraction):
    """Nearest-rank percentile of a list of numbers."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, min(len(ordered), round(fraction * len(ordered) + 0.5)))
    return ordered[rank - 1]


def start_gateway() -> KnxdProcess:
    """The gateway of the benchmarks: knxd tunnelling and routing on a free loopback port."""
    return start_knxd(name="tavrel-bench")


def run_child(module, *args, timeout=300):
    """Runs `python3 bench/<module>.py args...` and returns the JSON object it prints last."""
    command = [sys.executable, os.path.join(HERE, f"{module}.py"), *map(str, args)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stderr[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])
