"""The `tavrel` command offline: usage, exit codes, the codec subcommands, datapoint rows and
projects, run as the installed console script."""

import json
import os
import select
import subprocess
import sys
import time
from decimal import Decimal

import pytest

import tavrel
from command_line import TAVREL, clean_environment, one_line_error, tavrel as run, with_unit
from project_samples import SAMPLES, sample
from tavrel.cli import parse_arguments, parse_value

COMMANDS = ["discover", "write", "read", "monitor", "encode", "decode", "dpt", "project"]


def json_lines(result: subprocess.CompletedProcess) -> list:
    assert result.returncode == 0, result.stderr
    return [json.loads(line, parse_float=Decimal) for line in result.stdout.splitlines()]


@pytest.mark.parametrize("command", [[], *([name] for name in COMMANDS)])
def test_help_of_the_command_and_every_subcommand(command):
    result = run(*command, "--help")
    assert result.returncode == 0, result.stderr
    usage = result.stdout.splitlines()[0]
    assert usage.startswith(" ".join(["usage: tavrel", *command]))


def test_version_and_python_dash_m():
    assert run("--version").stdout == f"tavrel {tavrel.__version__}\n"
    module = subprocess.run([sys.executable, "-m", "tavrel", "encode", "9.001", "21.5"],
                            capture_output=True, text=True, env=clean_environment(), timeout=60)
    assert (module.returncode, module.stdout) == (0, "0c33\n"), module.stderr


@pytest.mark.parametrize(
    "arguments, message",
    [
        ([], "the following arguments are required: COMMAND"),
        (["bogus"], "invalid choice: 'bogus'"),
        (["write", "1/2/x", "1.001", "true"], "invalid group address '1/2/x'"),
        (["read", "32/0/0", "--gateway", "127.0.0.1"], "main group 32 is out of range 0..31"),
        (["write", "1/2/3", "9", "21.5", "--gateway", "h"], "'9' names a main type only"),
        (["write", "1/2/3", "nine", "21.5", "--gateway", "h"], "invalid datapoint identifier"),
        (["write", "1/2/3", "9.001", "21.5", "1", "--gateway", "h"], "write takes GA [DPT] VALUE"),
        (["encode", "9.001"], "the following arguments are required: VALUE"),
        (["decode", "9.001", "0c3"], "'0c3' is not hexadecimal octets"),
        (["decode", "9.001", "zz"], "'zz' is not hexadecimal octets"),
        (["--count", "3", "encode", "9.001", "1"], "--count does not apply to encode"),
        (["encode", "9.001", "1", "--count", "3"], "unrecognized arguments: --count 3"),
        (["monitor"], "a gateway is needed"),
        (["monitor", "--gateway", "h", "--routing"], "--gateway and --routing exclude each other"),
        (["--routing", "monitor", "--gateway", "h"], "--gateway and --routing exclude each other"),
        (["monitor", "--gateway", "h", "--multicast-group", "239.1.1.1"],
         "--multicast-group needs --routing"),
        (["monitor", "--gateway", "h:70000"], "'h:70000' is not HOST[:PORT]"),
        (["monitor", "--gateway", "h", "--count", "0"], "'0' is not a positive whole number"),
        (["monitor", "--gateway", "h", "--filter", "1/x/*"], "invalid group"),
        (["read", "1/2/3", "--gateway", "h", "--timeout", "soon"],
         "'soon' is not a number of seconds"),
        (["project"], "project needs FILE"),
    ],
)
def test_usage_errors_exit_2_with_argparse_message(arguments, message):
    result = run(*arguments)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert result.stderr.startswith("usage: tavrel")
    assert message in result.stderr.splitlines()[-1]
    assert result.stdout == ""


@pytest.mark.parametrize(
    "text, value",
    [
        ("21.5", Decimal("21.5")),
        ("0.1", Decimal("0.1")),
        ("1e-7", Decimal("1e-7")),
        ("-273", -273),
        ("true", True),
        ("null", None),
        ('"hello"', "hello"),
        ("hello", "hello"),
        ("Comfort", "Comfort"),
        ("NaN", "NaN"),
        ("", ""),
        ('{"red":255,"green":0.5}', {"red": 255, "green": Decimal("0.5")}),
        ("[1, 2", "[1, 2"),
    ],
)
def test_value_is_json_with_exact_numbers_else_text(text, value):
    parsed = parse_value(text)
    assert parsed == value and type(parsed) is type(value)


@pytest.mark.parametrize(
    "dpt, value",
    [
        ("9.001", "21.5"),
        ("9.001", "-272.96"),
        ("5.001", "50"),
        ("14.068", "0.1"),
        ("1.001", "true"),
        ("20.102", "Comfort"),
        ("16.001", "hello"),
        ("232.600", '{"R":255,"G":128,"B":0}'),
    ],
)
def test_encode_and_decode_json_agree_with_the_codec(dpt, value):
    payload = tavrel.encode(dpt, parse_value(value))
    [encoded] = json_lines(run("encode", "--json", dpt, value))
    assert encoded == {"dpt": dpt, "payload": payload.hex()}
    assert run("encode", dpt, value).stdout == payload.hex() + "\n"

    decoded = run("decode", dpt, payload.hex(), "--json")
    assert decoded.stdout == tavrel.decode_json(dpt, payload) + "\n"
    assert json.loads(decoded.stdout) == json.loads(tavrel.decode_json(dpt, payload))
    human = run("decode", dpt, payload.hex())
    assert human.returncode == 0 and human.stdout.strip(), human.stderr


@pytest.mark.parametrize(
    "dpt, hex_text, human",
    [
        ("9.001", "0c33", with_unit("9.001", "21.5")),
        ("9.001", "0C:33", with_unit("9.001", "21.5")),
        ("9.001", "0x0c33", with_unit("9.001", "21.5")),
        ("9.001", "a156", with_unit("9.001", "-272.96")),
        ("9.001", "7fff", "invalid"),
        ("5.001", "7f", with_unit("5.001", "49.8")),
        ("14.068", "3dcccccd", with_unit("14.068", "0.1")),
        ("20.102", "01", "Comfort (1)"),
        ("1.001", "01", "On (true)"),
        ("3.007", "0b", "c=Increase (true) StepCode=3"),
        ("232.600", "ff8000", "R=255 G=128 B=0"),
        ("16.001", "68656c6c6f000000000000000000", "hello"),
    ],
)
def test_decode_prints_exact_numbers_with_units_and_code_labels(dpt, hex_text, human):
    result = run("decode", dpt, hex_text)
    assert (result.returncode, result.stdout, result.stderr) == (0, human + "\n", "")


@pytest.mark.parametrize(
    "arguments, code",
    [
        (["encode", "9.001", "1e9"], "semantic/range"),
        (["encode", "9.001", "hello"], "adapter/kind-mismatch"),
        (["encode", "20.102", "7"], "semantic/unknown-code"),
        (["encode", "20.102", "Cosy"], "adapter/kind-mismatch"),
        # A code of the transport family, yet a value refused: no network was involved.
        (["encode", "24.001", "x" * 300], "transport/payload-budget"),
        (["encode", "16.001", "a text far longer than fourteen"], "adapter/text-budget"),
        (["encode", "99.999", "1"], "resolve/not-in-catalogue"),
        (["decode", "9.001", "0c"], "semantic/payload-length"),
        (["decode", "5.001", "0c33"], "semantic/payload-length"),
        (["dpt", "99.999"], "resolve/not-in-catalogue"),
        (["dpt", "no such datapoint anywhere"], "resolve/not-in-catalogue"),
    ],
)
def test_refusals_exit_1_with_their_code_on_one_stderr_line(arguments, code):
    for json_flag in ([], ["--json"]):
        result = run(*arguments, *json_flag)
        assert result.returncode == 1
        assert result.stdout == ""
        assert one_line_error(result).startswith(f"tavrel: {code}: ")


def test_write_without_a_known_type_is_a_usage_error():
    # Nothing listens on the gateway port: the missing type is found before any connection.
    result = run("write", "1/2/3", "21.5", "--gateway", "127.0.0.1:9")
    assert result.returncode == 2
    assert one_line_error(result) == (
        "tavrel: no datapoint type known for 1/2/3: give DPT or --project")


def test_lenient_flags():
    text = "x" * 300
    truncated = run("encode", "24.001", text, "--lenient")
    assert truncated.stdout == tavrel.encode("24.001", text, text_overflow="truncate").hex() + "\n"
    assert len(truncated.stdout) == 2 * 253 + 1
    # 20.102 code 9 is undefined: refused strictly, read as it is leniently.
    assert run("decode", "20.102", "09").returncode == 1
    lenient = run("decode", "20.102", "09", "--lenient", "--json")
    assert lenient.stdout == tavrel.decode_json("20.102", b"\x09", strict=False) + "\n"


def test_dpt_row_search_and_listing():
    [row] = json_lines(run("dpt", "DPST-9-1", "--json"))
    datapoint = tavrel.datapoint("9.001")
    assert (row["id"], row["name"], row["unit"], row["bits"]) == (
        datapoint.id, datapoint.name, datapoint.unit, datapoint.bits)
    assert [f["name"] for f in row["fields"]] == [f.name for f in datapoint.fields]
    assert [str(f["minimum"]) for f in row["fields"]] == [f.minimum for f in datapoint.fields]

    every = json_lines(run("dpt", "--json"))
    assert tuple(r["id"] for r in every) == tavrel.datapoints()
    assert len(run("dpt").stdout.splitlines()) == len(tavrel.datapoints())

    nine = [r["id"] for r in json_lines(run("dpt", "9", "--json"))]
    assert nine == [i for i in tavrel.datapoints() if i.startswith("9.")]
    found = json_lines(run("dpt", "TEMP", "--json"))
    assert "9.001" in [r["id"] for r in found]
    assert all("temp" in r["name"].lower() or "temp" in r["id"] for r in found)

    human = run("dpt", "20.102").stdout
    assert human.startswith("20.102  DPT_HVACMode")
    assert "Comfort" in human


# Each row: the same command with options before the subcommand and after it.
SAME_COMMAND = [
    (["--gateway", "gw:3700", "monitor", "--json"], ["monitor", "--json", "--gateway", "gw:3700"]),
    (["--json", "--routing", "--local-ip", "127.0.0.1", "--multicast-group", "239.1.2.3:4000",
      "read", "1/2/3"],
     ["read", "1/2/3", "--json", "--routing", "--local-ip", "127.0.0.1",
      "--multicast-group", "239.1.2.3:4000"]),
    (["--project", "p.knxproj", "--password", "pw", "--gateway", "gw", "write", "1/2/3", "1"],
     ["write", "--project", "p.knxproj", "1/2/3", "--password", "pw", "1", "--gateway", "gw"]),
    (["--timeout", "0.5", "--gateway", "gw", "read", "1/2/3", "9.001"],
     ["read", "1/2/3", "9.001", "--timeout", "0.5", "--gateway", "gw"]),
    (["--filter", "1/2/*", "--filter", "1/*/5", "--count", "3", "--duration", "9", "--gateway",
      "gw", "monitor"],
     ["monitor", "--filter", "1/2/*", "1/*/5", "--count", "3", "--duration", "9", "--gateway",
      "gw"]),
    (["--timeout", "1", "--local-ip", "127.0.0.1", "--target", "127.0.0.1:3671", "--json",
      "discover"],
     ["discover", "--timeout", "1", "--local-ip", "127.0.0.1", "--target", "127.0.0.1", "--json"]),
    (["--lenient", "--json", "decode", "9.001", "0c33"],
     ["decode", "9.001", "0c33", "--lenient", "--json"]),
    (["--lenient", "encode", "16.001", "hi"], ["encode", "16.001", "hi", "--lenient"]),
    (["--json", "dpt", "9.001"], ["dpt", "9.001", "--json"]),
    (["--password", "pw", "--groups", "--json", "project", "p.knxproj"],
     ["project", "p.knxproj", "--password", "pw", "--groups", "--json"]),
    (["--project", "p.knxproj", "--devices", "project"], ["project", "--devices", "p.knxproj"]),
]


@pytest.mark.parametrize("before, after", SAME_COMMAND)
def test_options_before_and_after_the_subcommand_are_the_same(before, after):
    assert vars(parse_arguments(before, {})) == vars(parse_arguments(after, {}))


@pytest.mark.parametrize(
    "arguments, environment, expected",
    [
        (["monitor"], {"TAVREL_GATEWAY": "gw"}, {"gateway": ("gw", 3671)}),
        (["monitor", "--gateway", "other:1"], {"TAVREL_GATEWAY": "gw"},
         {"gateway": ("other", 1)}),
        (["--gateway", "before", "monitor", "--gateway", "after"], {},
         {"gateway": ("after", 3671)}),
        (["monitor", "--routing"], {"TAVREL_GATEWAY": "gw"}, {"gateway": None, "routing": True}),
        (["read", "1/2/3", "--gateway", "gw"],
         {"TAVREL_LOCAL_IP": "127.0.0.1", "TAVREL_PROJECT": "p.knxproj",
          "TAVREL_PROJECT_PASSWORD": "pw"},
         {"local_ip": "127.0.0.1", "project": "p.knxproj", "password": "pw"}),
        (["project"], {"TAVREL_PROJECT": "p.knxproj", "TAVREL_PROJECT_PASSWORD": "pw"},
         {"file": "p.knxproj", "password": "pw"}),
        (["project", "q.knxproj", "--password", "mine"],
         {"TAVREL_PROJECT": "p.knxproj", "TAVREL_PROJECT_PASSWORD": "pw"},
         {"file": "q.knxproj", "password": "mine"}),
        (["write", "1/2/3", "21.5", "--gateway", "gw"], {},
         {"dpt": None, "value": Decimal("21.5")}),
        (["write", "1/2/3", "DPST-20-102", "Comfort", "--gateway", "gw"], {},
         {"dpt": "20.102", "value": "Comfort"}),
        (["write", "1/515", "5.001", "-5", "--gateway", "gw"], {},
         {"group": "1/2/3", "value": -5}),
    ],
)
def test_environment_defaults_and_precedence(arguments, environment, expected):
    args = vars(parse_arguments(arguments, environment))
    assert {key: args[key] for key in expected} == expected


def test_options_given_in_either_place_reach_the_command():
    """The same output whether the options come before or after the subcommand."""
    before = run("--json", "--lenient", "decode", "20.102", "09")
    after = run("decode", "20.102", "09", "--lenient", "--json")
    assert (before.returncode, before.stdout) == (after.returncode, after.stdout)
    assert after.stdout == tavrel.decode_json("20.102", b"\x09", strict=False) + "\n"


# --- projects --------------------------------------------------------------------------------


PROTECTED = "testprojekt-ets6"
PASSWORD = SAMPLES[PROTECTED]


@pytest.fixture(scope="module")
def protected():
    path = sample(PROTECTED)
    return path, tavrel.load_project(path, password=SAMPLES[PROTECTED])


def test_protected_project_with_password(protected):
    path, project = protected
    summary = run("project", str(path), "--password", PASSWORD)
    assert summary.returncode == 0, summary.stderr
    assert project.info.name in summary.stdout

    [document] = json_lines(run("project", str(path), "--password", PASSWORD, "--json"))
    assert document["group_addresses"] == len(project.group_addresses)
    assert document["devices"] == len(project.devices)

    from_environment = run("project", "--json", env=clean_environment(
        TAVREL_PROJECT=str(path), TAVREL_PROJECT_PASSWORD=PASSWORD))
    assert json_lines(from_environment) == [document]


@pytest.mark.parametrize(
    "password, message",
    [
        ([], "is password-protected: a password is needed"),
        (["--password", "wrong"], "wrong password"),
    ],
)
def test_protected_project_without_the_right_password(protected, password, message):
    path, _ = protected
    result = run("project", str(path), *password)
    assert result.returncode == 1
    assert result.stdout == ""
    line = one_line_error(result)
    assert line.startswith(f"tavrel: {path}")
    assert message in line


def test_protected_project_asks_for_the_password_at_a_terminal(protected):
    path, project = protected
    controller, terminal = os.openpty()
    # A session of its own has no controlling terminal, so the prompt reads stdin, the pty.
    command = subprocess.Popen([str(TAVREL), "project", str(path), "--json"], stdin=terminal,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=clean_environment(), start_new_session=True)
    try:
        # Typed only once the prompt shows: turning echo off discards earlier input.
        prompt = b""
        deadline = time.monotonic() + 60
        while b"Password for" not in prompt and time.monotonic() < deadline:
            ready, _, _ = select.select([command.stderr], [], [], 1)
            if ready:
                chunk = os.read(command.stderr.fileno(), 256)
                if not chunk:
                    break
                prompt += chunk
        assert prompt == f"Password for {path}: ".encode(), prompt
        os.write(controller, PASSWORD.encode() + b"\n")
        stdout, stderr = command.communicate(timeout=60)
    finally:
        if command.poll() is None:
            command.kill()
            command.communicate()
        os.close(controller)
        os.close(terminal)
    assert command.returncode == 0, stderr
    assert json.loads(stdout)["group_addresses"] == len(project.group_addresses)


def test_network_commands_refuse_a_protected_project_before_connecting(protected):
    path, _ = protected
    # Nothing listens on the gateway port: the project is refused before any connection.
    result = run("write", "1/2/3", "1", "--gateway", "127.0.0.1:9", "--project", str(path))
    assert result.returncode == 1
    assert "a password is needed" in one_line_error(result)


def test_project_tables_match_the_loaded_project(protected):
    path, project = protected
    groups = json_lines(run("project", str(path), "--password", PASSWORD, "--groups", "--json"))
    assert [(g["address"], g["name"], g["dpt"]) for g in groups] == [
        (g.address, g.name, g.dpt) for g in project.group_addresses.values()]
    devices = json_lines(run("project", str(path), "--password", PASSWORD, "--devices", "--json"))
    assert [d["address"] for d in devices] == list(project.devices)
    objects = json_lines(run("project", str(path), "--password", PASSWORD, "--objects", "--json"))
    assert len(objects) == len(project.objects)
    human = run("project", str(path), "--password", PASSWORD, "--groups")
    assert len(human.stdout.splitlines()) == len(project.group_addresses)


@pytest.mark.parametrize("name", ["missing.knxproj", "not-a-project.knxproj"])
def test_unreadable_project_is_refused(tmp_path, name):
    path = tmp_path / name
    if name.startswith("not"):
        path.write_text("plain text, not an archive")
    result = run("project", str(path))
    assert result.returncode == 1
    assert one_line_error(result).startswith(f"tavrel: {path}: ")
