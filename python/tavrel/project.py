"""ETS projects as programs use them: group addresses with names and datapoint types, devices,
communication objects, locations and functions.

:func:`load_project` reads ETS 4, 5 and 6 ``.knxproj`` archives, password-protected ones
included. The archive is read by ``tavrel._native`` without the interpreter lock; this module
shapes its tuples into frozen records. Records refer to each other by address text, never by
object, so every record prints and compares on its own.
"""

from __future__ import annotations

import gc
import os
from dataclasses import dataclass, field
from typing import Any

from tavrel import _native
from tavrel.address import AddressStyle

ProjectError = _native.ProjectError
ProjectPasswordError = _native.ProjectPasswordError

__all__ = [
    "Area",
    "CommunicationObject",
    "Device",
    "Flags",
    "Function",
    "FunctionGroupAddress",
    "GroupAddress",
    "GroupRange",
    "Line",
    "Location",
    "Project",
    "ProjectError",
    "ProjectInfo",
    "ProjectPasswordError",
    "load_project",
]


@dataclass(frozen=True)
class ProjectInfo:
    """What the project says about itself."""

    id: str  # "P-0310"
    name: str
    ets_version: str  # "ETS6", as the project's writer names itself
    tool_version: str  # "6.1.5686.0"
    schema: int  # 21: the number ending knx_master.xml's namespace
    address_style: AddressStyle
    protected: bool
    guid: str
    last_modified: str


@dataclass(frozen=True)
class Flags:
    """The flags of a communication object, after the application program's defaults."""

    communication: bool
    read: bool
    write: bool
    transmit: bool
    update: bool
    read_on_init: bool


@dataclass(frozen=True)
class CommunicationObject:
    """One linked communication object of a device.

    ``dpts`` holds normalised identifiers ("9.001"); where the project gives only a main number
    the entry is that number alone ("9").
    """

    device: str  # individual address "1.1.5"
    number: int
    name: str
    text: str
    function_text: str
    dpts: tuple[str, ...]
    flags: Flags
    group_addresses: tuple[str, ...]  # three-level text


@dataclass(frozen=True)
class GroupAddress:
    """A group address; ``dpt`` is a full type ("9.001") or None, ``dpt_main`` the main number
    where the project gives only that."""

    address: str  # three-level "1/2/3"
    raw: int
    text: str  # in the project's own style: "1/2/3", "1/515" or "2563"
    name: str
    description: str
    dpt: str | None
    dpt_main: int | None
    objects: tuple[CommunicationObject, ...] = field(repr=False)


@dataclass(frozen=True)
class GroupRange:
    name: str
    start: int  # raw
    end: int  # raw
    group_addresses: tuple[str, ...]
    ranges: tuple[GroupRange, ...]


@dataclass(frozen=True)
class Line:
    address: str  # "1.1"
    name: str
    description: str
    medium: str  # "Twisted Pair (TP)"
    devices: tuple[str, ...]  # individual addresses


@dataclass(frozen=True)
class Area:
    address: int
    name: str
    description: str
    lines: tuple[Line, ...]


@dataclass(frozen=True)
class Device:
    """A device (DeviceInstance) with an individual address. ``name`` is the name given in the
    project, or the product's when the project gives none."""

    address: str  # "1.1.5"
    name: str
    description: str
    manufacturer: str
    product: str
    order_number: str
    application: str  # the application program's identifier
    objects: tuple[CommunicationObject, ...] = field(repr=False)


@dataclass(frozen=True)
class FunctionGroupAddress:
    address: str
    role: str  # "SwitchOnOff"
    name: str


@dataclass(frozen=True)
class Function:
    """An ETS 6 function of a room, with its group addresses."""

    id: str
    name: str
    type: str  # "FT-1"
    location: str  # the id of the location that holds it
    group_addresses: tuple[FunctionGroupAddress, ...]


@dataclass(frozen=True)
class Location:
    """A building, floor, room, distribution board or other space, with what it holds."""

    id: str
    type: str
    name: str
    description: str
    number: str
    devices: tuple[str, ...]
    functions: tuple[str, ...]  # function ids
    children: tuple[Location, ...]


@dataclass(frozen=True)
class Project:
    """An ETS project. ``group_addresses`` and ``devices`` are keyed by three-level text and
    individual address, in address order and document order respectively."""

    info: ProjectInfo
    group_addresses: dict[str, GroupAddress]
    group_ranges: tuple[GroupRange, ...]
    areas: tuple[Area, ...]
    devices: dict[str, Device]
    objects: tuple[CommunicationObject, ...]
    locations: tuple[Location, ...]
    functions: dict[str, Function]
    warnings: tuple[str, ...]

    @property
    def lines(self) -> tuple[Line, ...]:
        """Every line of every area."""
        return tuple(line for area in self.areas for line in area.lines)

    def dpt_map(self) -> dict[str, tuple[str, str]]:
        """{address: (dpt, name)} for every group with a full datapoint type, for a client's
        ``dpts``: every entry can be written."""
        return {
            address: (group.dpt, group.name)
            for address, group in self.group_addresses.items()
            if group.dpt is not None
        }

    def to_dict(self) -> dict[str, Any]:
        """The project as JSON-ready dicts, lists and scalars."""

        def plain(value: Any) -> Any:
            if isinstance(value, tuple):
                return [plain(item) for item in value]
            if isinstance(value, dict):
                return {key: plain(item) for key, item in value.items()}
            if hasattr(value, "__dataclass_fields__"):
                out = {}
                for name in value.__dataclass_fields__:
                    item = getattr(value, name)
                    if name == "objects" and not isinstance(value, Project):
                        # Objects are listed once, at the top; a group or device names them.
                        item = [[obj.device, obj.number] for obj in item]
                        out[name] = item
                        continue
                    out[name] = plain(item)
                return out
            return value

        result = plain(self)
        result["lines"] = plain(self.lines)
        return result


def _range(record: tuple) -> GroupRange:
    name, start, end, addresses, ranges = record
    return GroupRange(name, start, end, addresses, tuple(_range(child) for child in ranges))


def _location(record: tuple, functions: list[str]) -> Location:
    id_, type_, name, description, number, devices, function_indices, children = record
    return Location(
        id_,
        type_,
        name,
        description,
        number,
        devices,
        tuple(functions[i] for i in function_indices),
        tuple(_location(child, functions) for child in children),
    )


def load_project(path: str | os.PathLike[str], *, password: str | None = None) -> Project:
    """Reads an ETS 4, 5 or 6 project archive (``.knxproj``).

    A protected project needs ``password``: without it, or with a wrong one, this raises
    :class:`ProjectPasswordError`. A broken archive or member raises :class:`ProjectError` (a
    ValueError naming the member); a file that cannot be opened raises the usual OSError.
    """
    path = os.fspath(path)
    if password is not None and not isinstance(password, str):
        raise TypeError(f"password must be str or None, not {type(password).__name__}")
    # Opening it here first gives the precise OSError subclass with the file name.
    with open(path, "rb"):
        pass
    # The records are acyclic and all survive the call: collections in between would only
    # rescan them, and make a large project's import grow faster than linearly.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _project(_native.load_project(path, password))
    finally:
        if collecting:
            gc.enable()


def _project(raw: dict[str, Any]) -> Project:
    (id_, name, created_by, tool_version, guid, last_modified, schema, style, protected) = raw["info"]
    info = ProjectInfo(id_, name, created_by, tool_version, schema, style, protected, guid, last_modified)
    objects = tuple(
        CommunicationObject(device, number, obj_name, text, function_text, dpts, Flags(*flags), addresses)
        for device, number, obj_name, text, function_text, dpts, flags, addresses in raw["objects"]
    )
    group_addresses = {
        record[0]: GroupAddress(*record[:7], tuple(objects[i] for i in record[7]))
        for record in raw["group_addresses"]
    }
    devices = {
        record[0]: Device(record[0], *record[2:8], tuple(objects[i] for i in record[8]))
        for record in raw["devices"]
    }
    areas = tuple(
        Area(
            area_address,
            area_name,
            area_description,
            tuple(
                Line(f"{area_address}.{line_address}", line_name, line_description, medium, line_devices)
                for line_address, line_name, line_description, medium, line_devices in lines
            ),
        )
        for area_address, area_name, area_description, lines in raw["areas"]
    )
    function_ids = [record[0] for record in raw["functions"]]
    functions = {
        fid: Function(fid, fname, ftype, location, tuple(FunctionGroupAddress(*m) for m in members))
        for fid, fname, ftype, location, members in raw["functions"]
    }
    return Project(
        info=info,
        group_addresses=group_addresses,
        group_ranges=tuple(_range(record) for record in raw["group_ranges"]),
        areas=areas,
        devices=devices,
        objects=objects,
        locations=tuple(_location(record, function_ids) for record in raw["locations"]),
        functions=functions,
        warnings=tuple(raw["warnings"]),
    )
