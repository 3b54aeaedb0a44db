"""knxd as a gateway on loopback, for the tests and the benchmarks alike: started with chosen
server flags on a free port, waited for until it answers, and stopped for sure.

knxd's output goes to a file rather than a pipe: nobody reads a pipe while a test or a benchmark
runs, and a full pipe would stall knxd in the middle of a flood."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Callable


class KnxdMissing(RuntimeError):
    """knxd is not installed on this machine."""


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def search_answered(port: int) -> bool:
    """True once a gateway answers a SEARCH_REQUEST on 127.0.0.1:port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        local_port = probe.getsockname()[1]
        hpai = bytes([0x08, 0x01, 127, 0, 0, 1]) + local_port.to_bytes(2, "big")
        probe.sendto(bytes([0x06, 0x10, 0x02, 0x01, 0x00, 0x0E]) + hpai, ("127.0.0.1", port))
        probe.settimeout(0.2)
        try:
            probe.recvfrom(1024)
            return True
        except OSError:
            return False


class KnxdProcess:
    """A knxd with the dummy bus behind it, individual address 0.0.1, eight tunnel addresses from
    0.0.2, and the given server flags for its server on 224.0.23.12 at `port` (free by default)."""

    def __init__(self, server_flags: list[str], port: int | None = None, *,
                 name: str = "tavrel-test"):
        binary = shutil.which("knxd")
        if binary is None:
            raise KnxdMissing("knxd is not installed (scripts/bootstrap installs it)")
        self.port = port or free_udp_port()
        self.endpoint = f"127.0.0.1:{self.port}"
        self._output = tempfile.TemporaryFile()
        # Server options apply to the -S that follows them, so they come first.
        self.process = subprocess.Popen(
            [binary, "-e", "0.0.1", "-E", "0.0.2:8", "-n", name, *server_flags,
             "-I", "lo", f"-S224.0.23.12:{self.port}", "--no-timestamp", "-b", "dummy:"],
            stdout=self._output, stderr=subprocess.STDOUT, env={**os.environ, "LC_ALL": "C"})

    def tunnel_options(self, **extra) -> dict:
        return {"host": "127.0.0.1", "port": self.port, **extra}

    def output(self) -> str:
        """What knxd has printed so far."""
        self._output.seek(0)
        return self._output.read().decode(errors="replace")

    def wait_until(self, ready: Callable[[], bool], timeout: float = 10.0) -> None:
        """Polls `ready()` until it holds; stops knxd and raises RuntimeError with its output if
        knxd exits or the time runs out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            if ready():
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"knxd did not become ready: {self.output()}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._output.close()

    def __enter__(self) -> "KnxdProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def start_knxd(port: int | None = None, *, name: str = "tavrel-test") -> KnxdProcess:
    """A tunnelling and routing knxd on `port`, or on a free port (tried up to five times), once it
    answers a search."""
    last_error = ""
    for port in [port] if port else (free_udp_port() for _ in range(5)):
        knxd = KnxdProcess(["-D", "-T", "-R"], port, name=name)
        try:
            knxd.wait_until(lambda: search_answered(knxd.port))
            return knxd
        except RuntimeError as error:
            last_error = str(error)
    raise RuntimeError(f"knxd did not start: {last_error}")
