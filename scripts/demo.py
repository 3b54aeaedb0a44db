"""A tour of tavrel on built-in defaults: a knxd gateway started on loopback, a write seen
decoded by a second tunnel, a read answered by a responder, a refused value with its code,
routing over loopback multicast and discovery of the gateway by name."""

import shutil
import socket
import subprocess
import time

import tavrel

NAMES = {
    "1/0/1": ("1.001", "Hall light"),
    "1/0/2": ("5.001", "Kitchen blinds"),
    "1/0/3": ("9.001", "Living room temperature"),
    "1/0/4": ("20.102", "Heating mode"),
    "1/0/5": ("16.001", "Display text"),
}


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_gateway(port: int) -> subprocess.Popen:
    command = ["knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-n", "tavrel-demo", "-D", "-T", "-R",
               f"-S224.0.23.12:{port}", "-I", "lo", "--no-timestamp", "-b", "dummy:"]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if tavrel.discover(timeout=0.2, target=f"127.0.0.1:{port}"):
            return process
    process.kill()
    raise SystemExit("knxd did not come up on loopback")


def addresses() -> None:
    print("== Addresses in every style")
    for group in ("1/2/3", "1/515", "2563", 2563):
        print(f"  {group!r:>8} -> {tavrel.group_address(group)}")


def tunnels(port: int) -> None:
    print(f"== Two tunnels through knxd on 127.0.0.1:{port}")
    with tavrel.Tunnel("localhost", port, dpts=NAMES) as writer, \
            tavrel.Tunnel("127.0.0.1", port, dpts=NAMES) as listener:
        telegrams = listener.telegrams(timeout=2.0)
        for group, value in [("1/0/1", True), ("1/0/2", 50), ("1/0/3", 21.5),
                             ("1/0/4", "Comfort"), ("1/0/5", "hello, KNX")]:
            writer.write(group, value=value)
            telegram = next(telegrams)
            print(f"  wrote {value!r} to {group}; the listener saw {telegram.destination} "
                  f"{telegram.name!r} = {telegram.value!r} (payload {telegram.payload.hex()})")

        def responder(telegram: tavrel.Telegram) -> None:
            if telegram.service == "read":
                listener.respond(telegram.destination, value=19.5)

        listener.subscribe(responder, groups=["1/0/3"])
        print("  read 1/0/3 ->", writer.read("1/0/3", timeout=2.0), "(answered by a responder)")

        try:
            writer.write("1/0/2", "5.010", 300)
        except tavrel.KnxError as error:
            print(f"  refused: {type(error).__name__} code={error.code} dpt={error.dpt} "
                  f"field={error.field}")
            print(f"    {error}")
        print("  stats:", writer.stats)


def routing() -> None:
    print("== Routing over loopback multicast")
    port = free_udp_port()
    options = {"local_ip": "127.0.0.1", "loopback": True, "dpts": NAMES}
    with tavrel.Router("239.255.12.34", port, source="1.1.200", **options) as sender, \
            tavrel.Router("239.255.12.34", port, **options) as listener:
        telegrams = listener.telegrams(timeout=2.0)
        sender.write("1/0/3", value=-3.5)
        telegram = next(telegrams)
        print(f"  {telegram.source} -> {telegram.destination} {telegram.name!r} = {telegram.value!r}")


def discovery(port: int) -> None:
    print("== Discovery")
    for gateway in tavrel.discover(timeout=0.5, target=f"127.0.0.1:{port}"):
        print(f"  {gateway.name!r} at {gateway.host}:{gateway.port}, individual address "
              f"{gateway.individual_address}, tunnelling={gateway.tunnelling}, "
              f"routing={gateway.routing}")


def main() -> None:
    addresses()
    if shutil.which("knxd") is None:
        print("knxd is not installed; scripts/bootstrap installs it")
        return
    port = free_udp_port()
    gateway = start_gateway(port)
    try:
        tunnels(port)
        routing()
        discovery(port)
    finally:
        gateway.terminate()
        gateway.wait(timeout=5)


if __name__ == "__main__":
    main()
