"""The `tavrel` command: finding a gateway, switching, reading, watching and decoding at the shell.

Every subcommand is a thin layer over the package's public names (the codec, the clients,
discovery, projects). What the command adds is argument handling, two output forms (human columns,
or JSON Lines with the exact number text the codec gives) and one exit code per kind of failure,
so scripts can tell a refused value from an unreachable gateway from a silent group.

Options are accepted before or after the subcommand. The main parser knows every option under a
dest of its own (``_before_<dest>``) and each subparser the options that apply to it; after
parsing, a value given after the subcommand wins over one given before it, list options join
both, and an option given before a subcommand it does not apply to is a usage error.
"""

from __future__ import annotations

import argparse
import dataclasses
import enum
import functools
import getpass
import json
import os
import queue
import sys
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from decimal import Decimal
from typing import IO, Any, NoReturn

import tavrel

__all__ = ["Exit", "main", "parse_arguments", "parse_value"]

_DEFAULT_PORT = 3671
_DEFAULT_MULTICAST_GROUP = "224.0.23.12"
_READ_TIMEOUT = 2.0
_NAME_WIDTH = 32  # the monitor's name column; longer names are shortened

# KNXnet/IP service families as a gateway announces them, by family id.
_SERVICE_FAMILIES = {
    0x02: "core",
    0x03: "devmgmt",
    0x04: "tunnelling",
    0x05: "routing",
    0x06: "remlog",
    0x07: "remconf",
    0x08: "objsrv",
    0x09: "security",
}


class Exit(enum.IntEnum):
    """The command's exit codes, one per kind of outcome."""

    DONE = 0
    REFUSED = 1  # a value, datapoint or project refused
    USAGE = 2
    NETWORK = 3  # the network or the gateway failed
    TIMEOUT = 4  # nothing answered in time
    INTERRUPTED = 130


class _Failure(Exception):
    """An outcome the command reports as one line on stderr and an exit code."""

    def __init__(self, exit_code: Exit, message: str) -> None:
        super().__init__(message)
        self.exit_code = exit_code


def _refusal_line(error: BaseException) -> str:
    code = getattr(error, "code", None)
    return f"{code}: {error}" if code else str(error)


def _failure(error: BaseException) -> _Failure | None:
    """The exit code and line for an exception of the package, or None for a fault of ours.

    The built-in TimeoutError is an OSError, so it is matched before the network failures.
    """
    if isinstance(error, _Failure):
        return error
    if isinstance(error, TimeoutError):
        return _Failure(Exit.TIMEOUT, _refusal_line(error))
    if isinstance(error, (tavrel.KnxTransportError, OSError)):
        return _Failure(Exit.NETWORK, _refusal_line(error))
    if isinstance(error, tavrel.KnxError):
        return _Failure(Exit.REFUSED, _refusal_line(error))
    return None


def _judged(call: Callable[..., Any], *args: Any, **options: Any) -> Any:
    """A codec call, whose every refusal is a value or datapoint refused (exit 1): even a
    transport/* code such as transport/payload-budget comes from no network here."""
    try:
        return call(*args, **options)
    except tavrel.KnxError as error:
        raise _Failure(Exit.REFUSED, _refusal_line(error)) from None


# --- Arguments ---------------------------------------------------------------------------------


class _Number(str):
    """A JSON number kept as its source text, written back unchanged."""


class _RawJson(str):
    """JSON text produced by the codec, embedded as it is in an output line."""


def parse_value(text: str) -> Any:
    """A command-line VALUE: a JSON document with exact numbers, or else the text itself.

    Numbers with a fraction or exponent become Decimal, which the codec takes at its exact text
    (21.5 stays 21.5, 0.1 stays 0.1); NaN and Infinity are not JSON and stay text.
    """

    def refuse_constant(name: str) -> NoReturn:
        raise ValueError(name)

    try:
        return json.loads(text, parse_float=Decimal, parse_constant=refuse_constant)
    except ValueError:
        return text


def _group(text: str) -> str:
    try:
        return tavrel.group_address(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _group_pattern(text: str) -> str:
    try:
        tavrel.GroupFilter([text])
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _dpt(text: str) -> str:
    try:
        dpt = tavrel.normalize_dpt(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    if dpt is None:
        raise argparse.ArgumentTypeError(
            f"{text!r} names a main type only; give a subtype such as {text.split('-')[-1]}.001")
    return dpt


def _payload(text: str) -> bytes:
    digits = text.removeprefix("0x").removeprefix("0X")
    for separator in (" ", ":", "-"):
        digits = digits.replace(separator, "")
    try:
        return bytes.fromhex(digits)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not hexadecimal octets (0c33, 0c:33)") from None


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds")
    return seconds


def _count(text: str) -> int:
    if not text.isascii() or not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return int(text)


def _endpoint(text: str, default_port: int) -> tuple[str, int]:
    """HOST[:PORT] as (host, port)."""
    host, colon, port = text.rpartition(":")
    if not colon:
        host, port = text, str(default_port)
    if not host or not port.isascii() or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST[:PORT]")
    return host, int(port)


def _gateway(text: str) -> tuple[str, int]:
    return _endpoint(text, _DEFAULT_PORT)


def _target(text: str) -> str:
    host, port = _endpoint(text, _DEFAULT_PORT)
    return f"{host}:{port}"


@dataclasses.dataclass(frozen=True)
class _Option:
    """One option, the subcommands it applies to, and where its default comes from."""

    flags: tuple[str, ...]
    dest: str
    commands: frozenset[str]
    options: dict[str, Any]
    environment: str | None = None


_COMMANDS: dict[str, tuple[str, str, str]] = {
    # name: (usage of the positionals, one-line help, description)
    "discover": ("", "find KNXnet/IP gateways",
                 "One line per gateway that answers a search: host:port, name, individual address "
                 "and services."),
    "write": ("GA [DPT] VALUE", "write a value to a group",
              "VALUE is JSON (21.5, true, '{\"R\":255,\"G\":0,\"B\":0}'); anything that "
              "is not JSON is a string (hello, or a code label such as Comfort). DPT may be "
              "omitted when --project gives the group's type."),
    "read": ("GA [DPT]", "read a group's value",
             "Sends a GroupValueRead and prints the first answer, decoded (the payload's octets "
             "when no DPT is known)."),
    "monitor": ("", "watch the telegrams on the bus",
                "One line per telegram: time, source, destination, name, service and value."),
    "encode": ("DPT VALUE", "the payload octets of a value (offline)",
               "VALUE is JSON, or else a string, as for write."),
    "decode": ("DPT HEX", "the value a payload holds (offline)",
               "HEX is the payload's octets, as 0c33, 0c:33 or 0c 33."),
    "dpt": ("[ID | SEARCH]", "datapoint types: one row's fields, or a search",
            "With an identifier (9.001, DPST-9-1): its fields, units, ranges and codes. With a "
            "main number (9) or a word (temp): the matching rows. Without: every row."),
    "project": ("[FILE]", "an ETS project: a summary, or one table",
                "Reads an ETS 4, 5 or 6 .knxproj (FILE defaults to TAVREL_PROJECT)."),
}

_NETWORK = frozenset({"write", "read", "monitor"})
_EVERY = frozenset(_COMMANDS)

_OPTIONS: tuple[_Option, ...] = (
    _Option(("--gateway",), "gateway", _NETWORK, dict(
        type=_gateway, metavar="HOST[:PORT]",
        help="tunnel through this gateway (default port 3671; environment TAVREL_GATEWAY)"),
        "TAVREL_GATEWAY"),
    _Option(("--routing",), "routing", _NETWORK, dict(
        action="store_true", help="use KNXnet/IP routing (multicast) instead of a tunnel")),
    _Option(("--local-ip",), "local_ip", _NETWORK | {"discover"}, dict(
        metavar="IP", help="the local interface address to use (environment TAVREL_LOCAL_IP)"),
        "TAVREL_LOCAL_IP"),
    _Option(("--multicast-group",), "multicast_group", _NETWORK, dict(
        metavar="ADDR[:PORT]", help="the routing group (default 224.0.23.12:3671)")),
    _Option(("--project",), "project", _NETWORK | {"project"}, dict(
        metavar="FILE", help="an ETS project that names groups and gives their datapoint types "
                             "(environment TAVREL_PROJECT)"),
        "TAVREL_PROJECT"),
    _Option(("--password",), "password", _NETWORK | {"project"}, dict(
        metavar="P", help="the project's password (environment TAVREL_PROJECT_PASSWORD)"),
        "TAVREL_PROJECT_PASSWORD"),
    _Option(("--json",), "json", _EVERY, dict(
        action="store_true", help="print JSON Lines with exact number text")),
    _Option(("--timeout",), "timeout", frozenset({"discover", "read"}), dict(
        type=_seconds, metavar="S",
        help="seconds to wait for answers (discover: 3, read: 2)")),
    _Option(("--target",), "target", frozenset({"discover"}), dict(
        type=_target, metavar="HOST:PORT", help="ask this host (or multicast group) only")),
    _Option(("--filter",), "filter", frozenset({"monitor"}), dict(
        type=_group_pattern, metavar="PATTERN", action="extend", nargs="+",
        help="only these groups: addresses or patterns such as 1/2/* and 1/*/5")),
    _Option(("--count",), "count", frozenset({"monitor"}), dict(
        type=_count, metavar="N", help="stop after N telegrams")),
    _Option(("--duration",), "duration", frozenset({"monitor"}), dict(
        type=_seconds, metavar="S", help="stop after S seconds")),
    _Option(("--lenient",), "lenient", frozenset({"encode", "decode"}), dict(
        action="store_true",
        help="decode: read what the payload holds even where it breaks the type's rules; "
             "encode: truncate a text longer than a telegram carries")),
    _Option(("--groups",), "table", frozenset({"project"}), dict(
        action="store_const", const="groups", help="the group addresses")),
    _Option(("--devices",), "table", frozenset({"project"}), dict(
        action="store_const", const="devices", help="the devices")),
    _Option(("--objects",), "table", frozenset({"project"}), dict(
        action="store_const", const="objects", help="the communication objects")),
)

# Shown in the main help: the options that shape every network subcommand and the output.
_MAIN_HELP = frozenset({"gateway", "routing", "local_ip", "multicast_group", "project", "password",
                        "json"})
_BEFORE = "_before_"


def _add_option(parser: argparse.ArgumentParser, option: _Option, *, before: bool) -> None:
    options = dict(option.options, default=argparse.SUPPRESS)
    options["dest"] = _BEFORE + option.dest if before else option.dest
    if before and option.dest not in _MAIN_HELP:
        options["help"] = argparse.SUPPRESS
    if before and options.get("nargs") == "+":
        # Before the subcommand a list option takes one value per flag, so that it cannot
        # swallow the subcommand's name.
        options.pop("nargs")
        options["action"] = "append"
    parser.add_argument(*option.flags, **options)




def _build_parser() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    """The main parser and, by name, the subcommands' parsers."""
    parser = argparse.ArgumentParser(
        prog="tavrel",
        description="Exact KNX over IP at the shell: find gateways, write, read and watch "
                    "groups, and encode or decode datapoint values.",
        epilog="Every option may be given before or after the subcommand. "
               "Exit codes: 0 done, 1 a value, datapoint or project refused, 2 usage, "
               "3 network or gateway failure, 4 timeout, 130 interrupted.")
    parser.add_argument("--version", action="version", version=f"tavrel {tavrel.__version__}")
    for option in _OPTIONS:
        _add_option(parser, option, before=True)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    subparsers = {}
    for name, (positionals, summary, description) in _COMMANDS.items():
        sub = commands.add_parser(name, help=summary, description=description,
                                  usage=f"tavrel {name} [options] {positionals}".rstrip())
        subparsers[name] = sub
        if name == "write":
            sub.add_argument("group", type=_group, metavar="GA")
            sub.add_argument("values", nargs="+", metavar="[DPT] VALUE")
        elif name == "read":
            sub.add_argument("group", type=_group, metavar="GA")
            sub.add_argument("dpt", type=_dpt, nargs="?", metavar="DPT")
        elif name == "encode":
            sub.add_argument("dpt", type=_dpt, metavar="DPT")
            sub.add_argument("value", metavar="VALUE")
        elif name == "decode":
            sub.add_argument("dpt", type=_dpt, metavar="DPT")
            sub.add_argument("payload", nargs="+", metavar="HEX")
        elif name == "dpt":
            sub.add_argument("query", nargs="?", metavar="ID | SEARCH")
        elif name == "project":
            sub.add_argument("file", nargs="?", metavar="FILE")
        for option in _OPTIONS:
            if name in option.commands:
                _add_option(sub, option, before=False)
    return parser, subparsers


def parse_arguments(argv: Sequence[str] | None = None,
                    environment: Mapping[str, str] | None = None) -> argparse.Namespace:
    """The command line as one namespace: values after the subcommand win over values before
    it, list options join both, and the environment fills what neither gave. Usage errors exit 2.
    """
    main_parser, subparsers = _build_parser()
    namespace = main_parser.parse_args(argv)
    environment = os.environ if environment is None else environment
    command = namespace.command
    parser = subparsers[command]
    result = argparse.Namespace(**{key: value for key, value in vars(namespace).items()
                                   if not key.startswith(_BEFORE)})
    given: set[str] = set()
    for option in _OPTIONS:
        before = getattr(namespace, _BEFORE + option.dest, None)
        after = getattr(namespace, option.dest, None)
        if command not in option.commands:
            if before is not None:
                main_parser.error(f"{'/'.join(option.flags)} does not apply to {command}")
            continue
        value = after if after is not None else before
        if isinstance(after, list) and isinstance(before, list):
            value = before + after
        if value is not None:
            given.add(option.dest)
        elif option.options.get("action") == "store_true":
            value = False
        elif option.environment:
            value = environment.get(option.environment) or None
            if value is not None and option.options.get("type") is _gateway:
                try:
                    value = _gateway(value)
                except argparse.ArgumentTypeError as error:
                    parser.error(f"{option.environment}: {error}")
        setattr(result, option.dest, value)
    _check(parser, result, given)
    return result


def _check(parser: argparse.ArgumentParser, args: argparse.Namespace, given: set[str]) -> None:
    """What argparse cannot say: arguments whose meaning depends on each other."""
    if args.command == "write":
        if len(args.values) > 2:
            parser.error("write takes GA [DPT] VALUE")
        args.dpt = None
        if len(args.values) == 2:
            try:
                args.dpt = _dpt(args.values[0])
            except argparse.ArgumentTypeError as error:
                parser.error(f"argument DPT: {error}")
        args.value = parse_value(args.values[-1])
    if args.command == "decode":
        try:
            args.payload = _payload(" ".join(args.payload))
        except argparse.ArgumentTypeError as error:
            parser.error(f"argument HEX: {error}")
    if args.command == "project":
        args.file = args.project = args.file or args.project
        if args.file is None:
            parser.error("project needs FILE, --project FILE or TAVREL_PROJECT")
    if args.command in _NETWORK:
        if args.routing and "gateway" in given:
            parser.error("--gateway and --routing exclude each other")
        if args.routing:
            args.gateway = None
        if args.multicast_group is not None:
            if not args.routing:
                parser.error("--multicast-group needs --routing")
            try:
                args.multicast_group = _endpoint(args.multicast_group, _DEFAULT_PORT)
            except argparse.ArgumentTypeError as error:
                parser.error(f"argument --multicast-group: {error}")
        if not args.routing and args.gateway is None:
            parser.error("a gateway is needed: --gateway HOST[:PORT], TAVREL_GATEWAY or --routing")


# --- Output ------------------------------------------------------------------------------------


def _dumps(value: Any) -> str:
    """Compact JSON where codec text is embedded unchanged, so numbers keep their exact text."""
    if isinstance(value, (_RawJson, _Number)):
        return str(value)
    if isinstance(value, Decimal):
        return str(value) if value.is_finite() else json.dumps(str(value))
    if isinstance(value, dict):
        return "{" + ",".join(f"{json.dumps(str(k), ensure_ascii=False)}:{_dumps(v)}"
                              for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(_dumps(v) for v in value) + "]"
    if isinstance(value, (bytes, bytearray)):
        return json.dumps(bytes(value).hex())
    return json.dumps(value, ensure_ascii=False)


class _Output:
    """Lines to stdout, flushed one by one so a pipe sees each telegram as it comes."""

    def __init__(self, stream: IO[str], as_json: bool) -> None:
        self.stream = stream
        self.json = as_json

    def line(self, text: str) -> None:
        self.stream.write(text + "\n")
        self.stream.flush()

    def record(self, document: Any) -> None:
        self.line(_dumps(document))

    def table(self, rows: Iterable[Sequence[str]]) -> None:
        rows = [list(row) for row in rows]
        if not rows:
            return
        widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
        for row in rows:
            cells = [cell.ljust(width) for cell, width in zip(row, widths)]
            self.line("  ".join(cells).rstrip())


@functools.lru_cache(maxsize=None)
def _fields(dpt: str) -> tuple[str | None, dict[str, Any]]:
    """The row's unit and its fields by name, for human output."""
    datapoint = tavrel.datapoint(dpt)
    return datapoint.unit, {field.name: field for field in datapoint.fields}


def _exact(document: str) -> Any:
    return json.loads(document, parse_float=_Number, parse_int=_Number)


def _human(value: Any, exact: Any, field: Any, fields: dict[str, Any],
           unit: str | None = None) -> str:
    """A decoded value for people: exact numbers with their unit, codes with their label."""
    label = getattr(value, "label", None)
    if label is None and isinstance(exact, bool) and field is not None:
        label = field.codes.get(int(exact))
    if label is not None:
        return f"{label} ({_dumps(exact)})"
    if isinstance(exact, dict):
        return " ".join(f"{key}={_human(value[key], exact[key], fields.get(key), fields)}"
                        for key in exact)
    if isinstance(exact, list):
        return "[" + ", ".join(_human(v, e, None, fields) for v, e in zip(value, exact)) + "]"
    if exact is None:
        return "invalid"
    if isinstance(exact, _Number):
        unit = unit or (field.unit if field is not None else None)
        return f"{exact} {unit}" if unit else str(exact)
    return _dumps(exact) if isinstance(exact, bool) else str(exact)


def _human_value(dpt: str, value: Any, document: str) -> str:
    unit, fields = _fields(dpt)
    only = next(iter(fields.values())) if len(fields) == 1 else None
    return _human(value, _exact(document), only, fields, unit)


# --- Subcommands -------------------------------------------------------------------------------


def _load_project(path: str, password: str | None) -> Any:
    """The project at `path`; a protected one without a password asks at a terminal."""
    try:
        return tavrel.load_project(path, password=password)
    except tavrel.ProjectPasswordError as error:
        if password is not None:
            raise _Failure(Exit.REFUSED, f"{path}: {error}") from None
        if not sys.stdin.isatty():
            raise _Failure(Exit.REFUSED, f"{path} is password-protected: a password is needed "
                                         "(--password or TAVREL_PROJECT_PASSWORD)") from None
    password = getpass.getpass(f"Password for {path}: ")
    try:
        return tavrel.load_project(path, password=password)
    except tavrel.ProjectPasswordError as error:
        raise _Failure(Exit.REFUSED, f"{path}: {error}") from None


def _load_project_or_refuse(path: str, password: str | None) -> Any:
    try:
        return _load_project(path, password)
    except (OSError, ValueError) as error:
        raise _Failure(Exit.REFUSED, f"{path}: {error}") from None


def _project(args: argparse.Namespace) -> Any:
    if args.project is None:
        return None
    return _load_project_or_refuse(args.project, args.password)


def _group_dpt(project: Any, group: str, dpt: str | None) -> str | None:
    if dpt is not None or project is None:
        return dpt
    entry = project.dpt_map().get(group)
    return entry[0] if entry else None


def _connect(args: argparse.Namespace, dpts: Any, **options: Any) -> Any:
    if args.local_ip is not None:
        options["local_ip"] = args.local_ip
    if args.routing:
        group, port = args.multicast_group or (_DEFAULT_MULTICAST_GROUP, _DEFAULT_PORT)
        # Looped back so that KNXnet/IP software on this host (a router daemon, another
        # monitor) hears what the command sends; the client never delivers its own datagrams.
        return tavrel.Router(group, port, dpts=dpts, loopback=True, **options)
    host, port = args.gateway
    return tavrel.Tunnel(host, port, dpts=dpts, **options)


def _discover(args: argparse.Namespace, out: _Output) -> Exit:
    options: dict[str, Any] = {}
    for name in ("timeout", "local_ip", "target"):
        if getattr(args, name) is not None:
            options[name] = getattr(args, name)
    try:
        gateways = tavrel.discover(**options)
    except ValueError as error:  # a target whose host name does not resolve
        raise _Failure(Exit.NETWORK, str(error)) from None
    rows = []
    for gateway in gateways:
        services = {_SERVICE_FAMILIES.get(family, f"0x{family:02x}"): version
                    for family, version in sorted(gateway.services.items())}
        if out.json:
            out.record({
                "host": gateway.host, "port": gateway.port, "name": gateway.name,
                "individual_address": gateway.individual_address, "mac": gateway.mac,
                "serial": gateway.serial, "multicast": gateway.multicast, "services": services,
                "tunnelling": gateway.tunnelling, "routing": gateway.routing,
            })
        else:
            rows.append((f"{gateway.host}:{gateway.port}", gateway.name,
                         gateway.individual_address,
                         " ".join(f"{family}/{version}" for family, version in services.items())))
    out.table(rows)
    if not gateways:
        print("tavrel: no gateway answered", file=sys.stderr)
    return Exit.DONE


def _write(args: argparse.Namespace, out: _Output) -> Exit:
    project = _project(args)
    dpt = _group_dpt(project, args.group, args.dpt)
    if dpt is None:
        raise _Failure(Exit.USAGE, f"no datapoint type known for {args.group}: give DPT"
                                   + ("" if project else " or --project"))
    # Judged before any socket is opened, so a refused value is told apart from the network.
    payload = _judged(tavrel.encode, dpt, args.value)
    with _connect(args, None, **({} if args.routing else {"reconnect": False})) as knx:
        knx.write(args.group, dpt, args.value)
    if out.json:
        out.record({"destination": args.group, "dpt": dpt, "payload": payload.hex(),
                    "value": _RawJson(tavrel.decode_json(dpt, payload))})
    return Exit.DONE


def _read(args: argparse.Namespace, out: _Output) -> Exit:
    project = _project(args)
    dpt = _group_dpt(project, args.group, args.dpt)
    options: dict[str, Any] = {} if args.routing else {"reconnect": False}
    with _connect(args, None, **options) as knx:
        timeout = _READ_TIMEOUT if args.timeout is None else args.timeout
        try:
            payload = knx.read(args.group, timeout=timeout)
        except TimeoutError:
            raise _Failure(Exit.TIMEOUT, f"transport/timeout: no answer from {args.group} "
                                         f"within {timeout:g} s") from None
    if dpt is not None:
        _print_value(out, dpt, payload, strict=True)
    elif out.json:
        out.record({"payload": payload.hex()})
    else:
        out.line(payload.hex())
    return Exit.DONE


def _print_value(out: _Output, dpt: str, payload: bytes, *, strict: bool) -> None:
    document = _judged(tavrel.decode_json, dpt, payload, strict=strict)
    if out.json:
        out.line(document)
    else:
        value = _judged(tavrel.decode, dpt, payload, strict=strict)
        out.line(_human_value(dpt, value, document))


def _monitor(args: argparse.Namespace, out: _Output) -> Exit:
    project = _project(args)
    names = [entry[1] or "" for entry in project.dpt_map().values()] if project else []
    name_width = min(max(map(len, names), default=0), _NAME_WIDTH)
    inbox: queue.SimpleQueue[Any] = queue.SimpleQueue()
    options: dict[str, Any] = {} if args.routing else {"reconnect": True}
    deadline = None if args.duration is None else time.monotonic() + args.duration
    seen = 0
    try:
        with _connect(args, project, **options) as knx:
            knx.on_state(lambda state: inbox.put(_State(state)))
            knx.subscribe(inbox.put, groups=args.filter or None, on_error=inbox.put)
            while args.count is None or seen < args.count:
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    break
                try:
                    item = inbox.get(timeout=remaining)
                except queue.Empty:
                    break
                if isinstance(item, BaseException):
                    print(f"tavrel: {_refusal_line(item)}", file=sys.stderr, flush=True)
                elif isinstance(item, _State):
                    print(f"tavrel: gateway connection {item}", file=sys.stderr, flush=True)
                else:
                    seen += 1
                    _print_telegram(out, item, name_width)
    except KeyboardInterrupt:
        pass
    return Exit.DONE


class _State(str):
    """A connection state change, told apart from telegrams in the monitor's inbox."""


def _print_telegram(out: _Output, telegram: Any, name_width: int) -> None:
    if out.json:
        document = telegram.to_dict()
        if document["value"] is not None:
            # to_dict() gives the value parsed; the line carries the codec's own text so that
            # numbers keep it exactly.
            document["value"] = _RawJson(tavrel.decode_json(
                telegram.dpt, telegram.payload, strict=telegram.error is None))
        out.record(document)
        return
    stamp = time.strftime("%H:%M:%S", time.localtime(telegram.timestamp))
    stamp += f".{int(telegram.timestamp * 1000) % 1000:03d}"
    cells = [stamp, telegram.source.ljust(9), telegram.destination.ljust(9)]
    if name_width:
        name = telegram.name or ""
        if len(name) > name_width:
            name = name[:name_width - 1] + "…"
        cells.append(name.ljust(name_width))
    cells.append(telegram.service.ljust(8))
    cells.append(_telegram_value(telegram))
    out.line("  ".join(cells).rstrip())


def _telegram_value(telegram: Any) -> str:
    if telegram.payload is None:
        return ""
    raw = "0x" + bytes(telegram.payload).hex()
    if telegram.dpt is None:
        return raw
    if telegram.error is not None:
        return f"{raw} ({_refusal_line(telegram.error)})"
    document = tavrel.decode_json(telegram.dpt, telegram.payload)
    return _human_value(telegram.dpt, telegram.value, document)


def _encode(args: argparse.Namespace, out: _Output) -> Exit:
    overflow = "truncate" if args.lenient else "refuse"
    payload = _judged(tavrel.encode, args.dpt, parse_value(args.value), text_overflow=overflow)
    if out.json:
        out.record({"dpt": args.dpt, "payload": payload.hex()})
    else:
        out.line(payload.hex())
    return Exit.DONE


def _decode(args: argparse.Namespace, out: _Output) -> Exit:
    _print_value(out, args.dpt, args.payload, strict=not args.lenient)
    return Exit.DONE


def _datapoint_record(datapoint: Any, *, fields: bool) -> dict[str, Any]:
    record: dict[str, Any] = {"id": datapoint.id, "name": datapoint.name, "bits": datapoint.bits,
                              "unit": datapoint.unit, "group": datapoint.group}
    if fields:
        record["fields"] = [
            {"name": f.name, "kind": f.kind, "bits": f.bits, "unit": f.unit,
             "minimum": None if f.minimum is None else _Number(f.minimum),
             "maximum": None if f.maximum is None else _Number(f.maximum),
             "step": None if f.step is None else _Number(f.step),
             "codes": {str(code): label for code, label in (f.codes or {}).items()}}
            for f in datapoint.fields]
    return record


def _bits(bits: int | None) -> str:
    return "variable" if bits is None else f"{bits} bit" + ("" if bits == 1 else "s")


def _dpt_command(args: argparse.Namespace, out: _Output) -> Exit:
    identifiers = tavrel.datapoints()
    query = args.query
    exact = None
    if query is not None:
        try:
            exact = tavrel.normalize_dpt(query)
        except ValueError:
            exact = None
        else:
            if exact is None:  # a main number alone: every subtype of it
                main = query.split("-")[-1]
                query = f"{int(main)}." if main.isdigit() else query
    if exact is not None:
        datapoint = _judged(tavrel.datapoint, exact)
        if out.json:
            out.record(_datapoint_record(datapoint, fields=True))
        else:
            _print_datapoint(out, datapoint)
        return Exit.DONE
    rows = [tavrel.datapoint(identifier) for identifier in identifiers]
    if query is not None:
        wanted = query.casefold()
        if wanted.endswith("."):
            rows = [row for row in rows if row.id.startswith(wanted)]
        else:
            rows = [row for row in rows if wanted in row.id or wanted in row.name.casefold()]
        if not rows:
            raise _Failure(Exit.REFUSED, f"resolve/not-in-catalogue: no datapoint type matches "
                                         f"{args.query!r}")
    if out.json:
        for row in rows:
            out.record(_datapoint_record(row, fields=False))
    else:
        out.table((row.id, row.name, row.unit or "", _bits(row.bits)) for row in rows)
    return Exit.DONE


def _print_datapoint(out: _Output, datapoint: Any) -> None:
    out.line(f"{datapoint.id}  {datapoint.name}  {_bits(datapoint.bits)}"
             + (f"  {datapoint.unit}" if datapoint.unit else "")
             + ("" if datapoint.group else "  (not for group telegrams)"))
    rows = []
    for field in datapoint.fields:
        limits = ""
        if field.minimum is not None or field.maximum is not None:
            limits = f"{field.minimum or ''}..{field.maximum or ''}"
        rows.append(("  " + field.name, field.kind, _bits(field.bits), field.unit or "", limits,
                     f"step {field.step}" if field.step is not None else ""))
    out.table(rows)
    for field in datapoint.fields:
        for code, label in (field.codes or {}).items():
            out.line(f"  {field.name} {code}: {label}")


def _project_command(args: argparse.Namespace, out: _Output) -> Exit:
    project = _load_project_or_refuse(args.file, args.password)
    table = getattr(args, "table", None)
    if table is None:
        _project_summary(out, project)
    elif table == "groups":
        records = [{"address": g.address, "text": g.text, "name": g.name, "dpt": g.dpt,
                    "dpt_main": g.dpt_main, "description": g.description}
                   for g in project.group_addresses.values()]
        _records(out, records, ("text", "name", "dpt"))
    elif table == "devices":
        records = [{"address": d.address, "name": d.name, "manufacturer": d.manufacturer,
                    "product": d.product, "order_number": d.order_number,
                    "application": d.application, "description": d.description}
                   for d in project.devices.values()]
        _records(out, records, ("address", "name", "manufacturer", "product", "order_number"))
    else:
        records = [_plain(obj) for obj in project.objects]
        for record in records:
            record["flags"] = _Flags(record["flags"])
        _records(out, records, ("device", "number", "name", "function_text", "dpts", "flags",
                                "group_addresses"))
    return Exit.DONE


class _Flags(dict):
    """A communication object's flags, shown to people as ETS shows them: CRWTUI."""

    LETTERS = {"communication": "C", "read": "R", "write": "W", "transmit": "T", "update": "U",
               "read_on_init": "I"}

    def __str__(self) -> str:
        return "".join(letter if self.get(name) else "-" for name, letter in self.LETTERS.items())


def _plain(record: Any) -> Any:
    """A project record as JSON-ready dicts and lists."""
    if dataclasses.is_dataclass(record):
        return {f.name: _plain(getattr(record, f.name)) for f in dataclasses.fields(record)}
    if isinstance(record, (tuple, list)):
        return [_plain(item) for item in record]
    return record


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple, set, frozenset)):
        return " ".join(_cell(v) for v in value)
    return str(value)


def _records(out: _Output, records: list[dict[str, Any]], columns: Sequence[str]) -> None:
    if out.json:
        for record in records:
            out.record(record)
    else:
        out.table([[_cell(record[column]) for column in columns] for record in records])


def _project_summary(out: _Output, project: Any) -> None:
    info = _plain(project.info)
    counts = {"group_addresses": len(project.group_addresses), "devices": len(project.devices),
              "objects": len(project.objects), "warnings": len(project.warnings)}
    if out.json:
        out.record({**info, **counts})
        return
    out.table([(f"{key}:", _cell(value)) for key, value in {**info, **counts}.items()])
    for warning in project.warnings:
        out.line(f"warning: {warning}")


_RUN: dict[str, Callable[[argparse.Namespace, _Output], Exit]] = {
    "discover": _discover,
    "write": _write,
    "read": _read,
    "monitor": _monitor,
    "encode": _encode,
    "decode": _decode,
    "dpt": _dpt_command,
    "project": _project_command,
}


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line and returns its exit code."""
    try:
        args = parse_arguments(argv)
    except KeyboardInterrupt:
        return Exit.INTERRUPTED
    out = _Output(sys.stdout, args.json)
    try:
        return _RUN[args.command](args, out)
    except KeyboardInterrupt:
        return Exit.INTERRUPTED
    except BrokenPipeError:
        # The reader stopped listening (`tavrel dpt | head`); nothing more to say to it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return Exit.DONE
    except Exception as error:
        failure = _failure(error)
        if failure is None:
            raise
        print(f"tavrel: {failure}", file=sys.stderr)
        return failure.exit_code
