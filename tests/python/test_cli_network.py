"""The `tavrel` command against knxd on loopback: discover, write, read and monitor, their JSON
Lines and their exit codes. Runs under scripts/isolated like every network test."""

import json
import random
import signal
import subprocess
import threading
import time

import pytest

import _tavrel
import tavrel
from command_line import TAVREL, clean_environment, one_line_error, tavrel as run, with_unit
from project_samples import sample as sample_project
from conftest import free_udp_port
from tavrel.cli import parse_value

# A group with a full datapoint type in the sample project, and a value to write to it.
SAMPLE = "xknx_test_project_no_password"
VALUES = {"9.001": "21.5", "1.001": "true", "5.001": "50", "7.001": "1234", "20.102": "Comfort",
          "3.007": '{"c":true,"StepCode":3}'}


class Responder:
    """A device on the bus that answers every GroupValueRead of one group with one value."""

    def __init__(self, knxd, group: str, dpt: str, value_json: str):
        self.group, self.dpt, self.value_json = group, dpt, value_json
        self.client = _tavrel.NativeTunnelClient.connect(json.dumps(knxd.tunnel_options()))
        self.client.monitor_start()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._answer, daemon=True)
        self._thread.start()

    def _answer(self):
        while not self._stop.is_set():
            try:
                event = json.loads(self.client.monitor_next_json(100))
            except RuntimeError:
                continue
            if event["apci"] == "group_value_read" and event["destination"] == self.group:
                self.client.respond(self.group, self.dpt, self.value_json)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self.client.close()


@pytest.fixture
def responder(shared_knxd):
    answering = Responder(shared_knxd, "1/2/7", "9.001", "21.5")
    yield answering
    answering.close()


@pytest.fixture(scope="module")
def sample():
    """(path, group, dpt, name, value text) of a typed group in the sample project."""
    path = sample_project(SAMPLE)
    project = tavrel.load_project(path)
    for address, (dpt, name) in project.dpt_map().items():
        if dpt in VALUES:
            return str(path), address, dpt, name, VALUES[dpt]
    pytest.skip(f"{SAMPLE} has no group of a type among {sorted(VALUES)}")


def loopback_group() -> str:
    """A random administratively scoped group, so that concurrent runs do not hear each other."""
    return f"239.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}"


def gateway(knxd) -> list[str]:
    return ["--gateway", knxd.endpoint]


def monitor_until_seen(knxd, monitor_arguments, write_arguments, *, timeout=30.0,
                       connection=None) -> str:
    """Runs `tavrel monitor ...` and repeats `tavrel write ...` until the monitor ends; returns
    its output. Repeating the write closes the race with the monitor's connection."""
    connection = gateway(knxd) if connection is None else connection
    monitor = subprocess.Popen([str(TAVREL), "monitor", *monitor_arguments, *connection],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=clean_environment())
    try:
        deadline = time.monotonic() + timeout
        while monitor.poll() is None and time.monotonic() < deadline:
            written = run("write", *write_arguments, *connection)
            assert written.returncode == 0, written.stderr
            time.sleep(0.2)
        stdout, stderr = monitor.communicate(timeout=10)
    finally:
        if monitor.poll() is None:
            monitor.kill()
            monitor.communicate()
    assert monitor.returncode == 0, stderr
    return stdout


def test_discover_finds_knxd(shared_knxd):
    target = ["--target", shared_knxd.endpoint, "--timeout", "2"]
    human = run("discover", *target)
    assert human.returncode == 0, human.stderr
    [line] = human.stdout.splitlines()
    assert line.startswith(f"{shared_knxd.endpoint}  tavrel-test  ")
    assert "tunnelling/" in line

    [gateway_line] = run("discover", *target, "--json").stdout.splitlines()
    found = json.loads(gateway_line)
    [expected] = tavrel.discover(target=shared_knxd.endpoint, timeout=2)
    assert (found["host"], found["port"], found["name"]) == ("127.0.0.1", shared_knxd.port,
                                                             "tavrel-test")
    assert found["individual_address"] == expected.individual_address
    assert found["tunnelling"] is True


def test_write_is_seen_decoded_by_a_monitor_with_the_project(shared_knxd, sample):
    path, group, dpt, name, value = sample
    output = monitor_until_seen(
        shared_knxd, ["--json", "--count", "1", "--project", path, "--filter", group],
        [group, value, "--project", path])  # the project gives the write its type
    [line] = output.splitlines()
    telegram = json.loads(line)
    payload = tavrel.encode(dpt, parse_value(value))
    assert telegram["destination"] == group
    assert (telegram["service"], telegram["dpt"], telegram["name"]) == ("write", dpt, name)
    assert telegram["payload"] == payload.hex()
    assert telegram["value"] == json.loads(tavrel.decode_json(dpt, payload))
    assert telegram["error"] is None


def test_monitor_human_columns_and_raw_payloads(shared_knxd, sample):
    path, group, dpt, name, value = sample
    named = monitor_until_seen(shared_knxd, ["--count", "1", "--project", path],
                               [group, dpt, value])
    [line] = named.splitlines()
    payload = tavrel.encode(dpt, parse_value(value))
    columns = line.split()
    assert columns[2] == group and name in line and "write" in columns
    document = tavrel.decode_json(dpt, payload)
    assert document.strip('"') in line or tavrel.decode(dpt, payload).label in line

    raw = monitor_until_seen(shared_knxd, ["--count", "1", "--json", "--filter", "1/2/*"],
                             ["1/2/9", "9.001", "21.5"])
    telegram = json.loads(raw)
    assert (telegram["destination"], telegram["payload"], telegram["dpt"], telegram["value"]) == (
        "1/2/9", "0c33", None, None)


def test_write_json_line_is_the_value_sent(shared_knxd):
    result = run("write", "1/2/3", "5.001", "50.1", "--json", *gateway(shared_knxd))
    [line] = result.stdout.splitlines()
    payload = tavrel.encode("5.001", parse_value("50.1"))
    assert json.loads(line) == {"destination": "1/2/3", "dpt": "5.001", "payload": payload.hex(),
                                "value": json.loads(tavrel.decode_json("5.001", payload))}


def test_read_is_answered_by_a_responder(shared_knxd, responder):
    as_json = run("read", "1/2/7", "9.001", "--json", *gateway(shared_knxd))
    document = tavrel.decode_json("9.001", b"\x0c\x33")
    assert (as_json.returncode, as_json.stdout) == (0, document + "\n")
    human = run("read", "1/2/7", "9.001", *gateway(shared_knxd))
    assert human.stdout == with_unit("9.001", "21.5") + "\n"
    raw = run("--gateway", shared_knxd.endpoint, "read", "1/2/7", "--json")
    assert json.loads(raw.stdout) == {"payload": "0c33"}


def test_read_takes_the_type_from_the_project(shared_knxd, sample):
    path, group, dpt, _, value = sample
    payload = tavrel.encode(dpt, parse_value(value))
    answering = Responder(shared_knxd, group, dpt, tavrel.decode_json(dpt, payload))
    try:
        result = run("read", group, "--json", "--project", path, *gateway(shared_knxd))
    finally:
        answering.close()
    assert (result.returncode, result.stdout) == (0, tavrel.decode_json(dpt, payload) + "\n")


def test_read_without_answer_exits_4(shared_knxd):
    result = run("read", "1/7/7", "9.001", "--timeout", "0.5", *gateway(shared_knxd))
    assert result.returncode == 4
    assert result.stdout == ""
    assert one_line_error(result) == "tavrel: transport/timeout: no answer from 1/7/7 within 0.5 s"


@pytest.mark.parametrize("reachable", [True, False])
def test_refused_value_exits_1_before_any_network(shared_knxd, reachable):
    endpoint = shared_knxd.endpoint if reachable else f"127.0.0.1:{free_udp_port()}"
    result = run("write", "1/2/3", "9.001", "1e9", "--gateway", endpoint)
    assert result.returncode == 1
    assert one_line_error(result).startswith("tavrel: semantic/range: ")


@pytest.mark.parametrize(
    "arguments",
    [["write", "1/2/3", "1.001", "true"], ["read", "1/2/3", "1.001"], ["monitor", "--count", "1"]],
)
def test_unreachable_gateway_exits_3(arguments):
    result = run(*arguments, "--gateway", f"127.0.0.1:{free_udp_port()}")
    assert result.returncode == 3
    assert result.stdout == ""
    line = one_line_error(result)
    assert line.startswith("tavrel: transport/")
    assert "127.0.0.1:" in line  # names the gateway it could not reach


def test_monitor_ends_on_ctrl_c_with_0(shared_knxd):
    monitor = subprocess.Popen([str(TAVREL), "monitor", *gateway(shared_knxd)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=clean_environment())
    try:
        # A printed telegram proves the monitor is past start-up and inside its loop.
        writer = threading.Thread(target=lambda: [
            run("write", "1/2/3", "1.001", "true", *gateway(shared_knxd)) for _ in range(20)
            if monitor.poll() is None], daemon=True)
        writer.start()
        first = monitor.stdout.readline()
        assert "1/2/3" in first
        monitor.send_signal(signal.SIGINT)
        _, stderr = monitor.communicate(timeout=10)
        writer.join(timeout=60)
    finally:
        if monitor.poll() is None:
            monitor.kill()
            monitor.communicate()
    assert monitor.returncode == 0, stderr
    assert "Traceback" not in stderr


def test_read_interrupted_while_waiting_exits_130(shared_knxd):
    """Ctrl+C during the wait for an answer ends with 130 and no traceback, once the read
    request is provably on the bus."""
    watcher = _tavrel.NativeTunnelClient.connect(json.dumps(shared_knxd.tunnel_options()))
    watcher.monitor_start()
    reader = subprocess.Popen([str(TAVREL), "read", "1/7/8", "9.001", "--timeout", "60",
                               *gateway(shared_knxd)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=clean_environment())
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and reader.poll() is None:
            try:
                event = json.loads(watcher.monitor_next_json(200))
            except RuntimeError:
                continue
            if event["apci"] == "group_value_read" and event["destination"] == "1/7/8":
                break
        else:
            pytest.fail("the read request never reached the bus")
        reader.send_signal(signal.SIGINT)
        stdout, stderr = reader.communicate(timeout=10)
    finally:
        watcher.close()
        if reader.poll() is None:
            reader.kill()
            reader.communicate()
    assert reader.returncode == 130, stderr
    assert stdout == ""
    assert "Traceback" not in stderr


def test_routing_write_is_seen_by_a_routing_monitor():
    routing = ["--routing", "--local-ip", "127.0.0.1",
               "--multicast-group", f"{loopback_group()}:{free_udp_port()}"]
    output = monitor_until_seen(None, ["--count", "1", "--json"], ["1/2/8", "9.001", "-5.5"],
                                connection=routing)
    telegram = json.loads(output)
    assert (telegram["destination"], telegram["payload"]) == (
        "1/2/8", tavrel.encode("9.001", -5.5).hex())
