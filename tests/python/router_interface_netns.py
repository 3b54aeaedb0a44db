"""Runs inside a private network namespace (test_router.py): a router on one end of a veth pair
whose link the script takes down and up, printing what the router reported as JSON.
Exits 77 with the reason when the namespace cannot make the pair."""

import json
import subprocess
import sys
import threading
import time

import tavrel


def ip(*arguments: str) -> None:
    subprocess.run(["ip", *arguments], check=True, capture_output=True)


def main() -> None:
    try:
        ip("link", "add", "knx0", "type", "veth", "peer", "name", "knx1")
    except subprocess.CalledProcessError as error:
        print(f"cannot make a veth pair here: {error.stderr.decode().strip()}", file=sys.stderr)
        sys.exit(77)
    ip("addr", "add", "10.77.0.1/24", "dev", "knx0")
    ip("link", "set", "knx1", "up")
    ip("link", "set", "knx0", "up")
    ip("route", "replace", "239.77.0.0/16", "dev", "knx0")
    result = {"connected": []}
    states = []
    with tavrel.Router("239.77.0.1", 13671, local_ip="10.77.0.1") as knx:
        knx.on_state(states.append)
        knx.write("1/2/3", "1.001", True)
        result["connected"].append(knx.connected)
        ip("link", "set", "knx0", "down")
        try:
            knx.write("1/2/3", "1.001", False, timeout=1.0)
            result["down_write"] = "sent"
        except tavrel.KnxTransportError as error:
            result["down_write"] = error.code
        result["connected"].append(knx.connected)

        def restore() -> None:
            time.sleep(1.0)
            ip("link", "set", "knx0", "up")
            ip("route", "replace", "239.77.0.0/16", "dev", "knx0")

        thread = threading.Thread(target=restore)
        thread.start()
        try:
            knx.write("1/2/3", "1.001", True, timeout=10)
            result["waited_write"] = "sent"
        except tavrel.KnxTransportError as error:
            result["waited_write"] = error.code
        thread.join()
        result["connected"].append(knx.connected)
    result["states"] = states
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
