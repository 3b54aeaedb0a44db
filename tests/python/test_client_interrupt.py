"""Ctrl+C reaches a program blocked in read, telegrams() or a write waiting out an outage."""

import signal
import subprocess
import sys
import time

import pytest

PROGRAM = r"""
import sys, time
sys.path.insert(0, {tests!r})
from fault_gateway import FaultGateway
import tavrel

gateway = FaultGateway()
knx = tavrel.Tunnel("127.0.0.1", gateway.port, heartbeat=0.3)
if {call!r} == "write":
    gateway.go_away()  # heartbeats and every reconnect attempt now fail: an outage
    while knx.connected:
        time.sleep(0.01)
print("ready", flush=True)
try:
    if {call!r} == "read":
        knx.read("1/2/3", timeout=60)
    elif {call!r} == "telegrams":
        for telegram in knx.telegrams():
            pass
    else:
        knx.write("1/2/3", payload=b"\x01\x02", timeout=60)
except KeyboardInterrupt:
    print("interrupted", flush=True)
knx.close()
"""


@pytest.mark.parametrize("call", ["read", "telegrams", "write"])
def test_ctrl_c_wakes_a_blocked_call(call):
    tests = str(__import__("pathlib").Path(__file__).resolve().parent)
    process = subprocess.Popen([sys.executable, "-c", PROGRAM.format(tests=tests, call=call)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
    finally:
        process.kill()
    assert out.strip() == "interrupted", err
    assert process.returncode == 0
