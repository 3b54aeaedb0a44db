"""tavrel: exact KNX datapoints, KNXnet/IP clients and ETS projects for Python.

The package users import. It wraps the exact low-level module ``_tavrel`` and its own native
half ``tavrel._native``; the exception classes are ``_tavrel``'s own objects, so an ``except``
clause written for either module catches what the other raises.
"""

from __future__ import annotations

from _tavrel import (
    KnxAdapterError,
    KnxError,
    KnxResolveError,
    KnxSemanticError,
    KnxTransportError,
)

from tavrel.address import GroupFilter, group_address, group_raw, group_text
from tavrel.client import Router, Subscription, Telegram, Tunnel
from tavrel.codec import (
    Code,
    Datapoint,
    Field,
    datapoint,
    datapoints,
    decode,
    decode_json,
    encode,
    normalize_dpt,
)
from tavrel.discovery import Gateway, discover
from tavrel.project import Project, ProjectError, ProjectPasswordError, load_project

__version__ = "0.1.0"

__all__ = [
    "Code",
    "Datapoint",
    "Field",
    "datapoint",
    "datapoints",
    "decode",
    "decode_json",
    "encode",
    "Gateway",
    "GroupFilter",
    "KnxAdapterError",
    "KnxError",
    "KnxResolveError",
    "KnxSemanticError",
    "KnxTransportError",
    "Project",
    "ProjectError",
    "ProjectPasswordError",
    "Router",
    "Subscription",
    "Telegram",
    "Tunnel",
    "__version__",
    "discover",
    "group_address",
    "group_raw",
    "group_text",
    "load_project",
    "normalize_dpt",
]
