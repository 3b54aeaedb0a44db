"""The README's shell session, run against knxd on 127.0.0.1:3671 with a device that answers
reads and writes periodically, so that what the README shows stays what the command does."""

import json
import os
import pathlib
import re
import shlex
import threading

import pytest

import _tavrel
from command_line import clean_environment, tavrel as run
from conftest import start_knxd

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# What differs between the README's gateway and the one on loopback.
SUBSTITUTIONS = {"192.168.1.10": "127.0.0.1", "Office gateway": "tavrel-test", "1.1.250": "0.0.1"}
TIME = re.compile(r"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}")
INDIVIDUAL = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+")


def session() -> list[tuple[str, list[str]]]:
    """(command, expected output lines) of the README's first console block."""
    text = README.read_text(encoding="utf-8")
    block = re.search(r"^```console\n(.*?)^```", text, re.MULTILINE | re.DOTALL)
    assert block, "the README has no console session"
    steps: list[tuple[str, list[str]]] = []
    for line in block.group(1).splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return steps


def tokens(line: str) -> list[str]:
    """A line's columns, with the monitor's time stamp and source (which vary) masked."""
    columns = line.split()
    if columns and TIME.fullmatch(columns[0]):
        columns[0] = "TIME"
        if len(columns) > 1 and INDIVIDUAL.fullmatch(columns[1]):
            columns[1] = "SOURCE"
    return columns


class Device:
    """Answers reads of 1/2/7 with 21.5 and writes 22 to it four times a second."""

    def __init__(self, knxd):
        self.client = _tavrel.NativeTunnelClient.connect(json.dumps(knxd.tunnel_options()))
        self.client.monitor_start()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._answer, daemon=True),
                         threading.Thread(target=self._publish, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _answer(self):
        while not self._stop.is_set():
            try:
                event = json.loads(self.client.monitor_next_json(100))
            except RuntimeError:
                continue
            if (event["apci"], event["destination"]) == ("group_value_read", "1/2/7"):
                self.client.respond("1/2/7", "9.001", "21.5")

    def _publish(self):
        while not self._stop.wait(0.25):
            self.client.write("1/2/7", "9.001", "22")

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=10)
        self.client.close()


@pytest.fixture
def gateway_on_3671():
    # The session uses the standard port and the standard discovery address, which only a
    # network namespace of the test run's own can offer.
    if os.environ.get("TAVREL_ISOLATED") != "1":
        pytest.skip("the README session needs port 3671 in a private namespace (scripts/isolated)")
    knxd = start_knxd(3671)
    device = Device(knxd)
    yield knxd
    device.close()
    knxd.stop()


def test_readme_session_runs_as_shown(gateway_on_3671):
    environment = clean_environment()
    steps = session()
    shown = {command.split()[1] for command, _ in steps if command.startswith("tavrel ")}
    assert {"discover", "write", "read", "monitor"} <= shown
    for command, expected in steps:
        for old, new in SUBSTITUTIONS.items():
            command = command.replace(old, new)
            expected = [line.replace(old, new) for line in expected]
        words = shlex.split(command)
        if words[0] == "export":
            name, value = words[1].split("=", 1)
            environment[name] = value
            continue
        assert words[0] == "tavrel", command
        result = run(*words[1:], env=environment)
        assert (result.returncode, result.stderr) == (0, ""), command
        assert [tokens(line) for line in result.stdout.splitlines()] == [
            tokens(line) for line in expected], command
