"""Datapoint values without a network: encode, decode, the catalogue's metadata, identifiers."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

from tavrel import _native

Payload = Union[bytes, bytearray, memoryview]

_DOTTED = re.compile(r"([0-9]+)(?:\.([0-9]+))?")
# A DPST always names a subtype; a DPT may name the main type alone.
_DASHED = re.compile(r"DPST-([0-9]+)-([0-9]+)|DPT-([0-9]+)(?:-([0-9]+))?", re.IGNORECASE)


def normalize_dpt(text: str) -> str | None:
    """The canonical datapoint identifier ("9.001") of any form ETS or users write.

    "DPST-9-1", "DPT-9-1", "9.1" and "9.001" give "9.001"; a main number alone ("DPT-9", "9")
    gives None, because it names no single type; anything else raises ValueError.
    """
    if not isinstance(text, str):
        raise TypeError(f"a datapoint identifier must be str, not {type(text).__name__}")
    match = _DOTTED.fullmatch(text) or _DASHED.fullmatch(text)
    if match is None or not text.isascii():
        raise ValueError(f"invalid datapoint identifier {text!r}: expected 9.001, DPST-9-1 or DPT-9")
    groups = list(match.groups())
    if match.re is _DASHED and groups[0] is None:
        groups = groups[2:]
    main, sub = groups[0], groups[1]
    if int(main) > 0xFFFF or (sub is not None and int(sub) > 0xFFFF):
        raise ValueError(f"invalid datapoint identifier {text!r}: number out of range 0..65535")
    if sub is None:
        return None
    return f"{int(main)}.{int(sub):03d}"


class Code(int):
    """A code-table reading: the code as an int, with the catalogue's label (None for a code of a
    reserved band). Immutable like the int it is, so that readings may share one instance."""

    def __new__(cls, value: int, label: str | None = None) -> Code:
        code = super().__new__(cls, value)
        object.__setattr__(code, "_label", label)
        return code

    @property
    def label(self) -> str | None:
        return self._label

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"Code is immutable; cannot set {name!r}")

    def __repr__(self) -> str:
        return f"Code({int(self)}, {self.label!r})"


_native.register_code_type(Code)


@dataclass(frozen=True)
class Field:
    """One item of a datapoint type: a value field, a flag, a text, a repeated group or the Z8
    control octet. Bounds and step are exact decimal text."""

    name: str
    kind: str
    bits: int | None
    unit: str | None
    minimum: str | None
    maximum: str | None
    step: str | None
    codes: dict[int, str]


@dataclass(frozen=True)
class Datapoint:
    """Catalogue metadata of one datapoint type, for display and validation."""

    id: str
    name: str
    bits: int | None
    unit: str | None
    group: bool
    fields: tuple[Field, ...]


def _identifier(dpt: str) -> str:
    normalized = normalize_dpt(dpt)
    if normalized is None:
        raise ValueError(f"{dpt!r} names a main type only; a value needs its subtype")
    return normalized


if TYPE_CHECKING:

    def encode(dpt: str, value: Any, *, text_overflow: str = "refuse") -> bytes:
        """The payload octets of `value` as they travel in a group telegram after the APCI."""

    def decode(dpt: str, payload: Payload, *, strict: bool = True) -> Any:
        """The value of `payload`, in the shape `encode` takes."""

    def decode_json(dpt: str, payload: Payload, *, strict: bool = True) -> str:
        """The value of `payload` as compact JSON text with the exact number text."""

else:
    # The native functions themselves: a Python wrapper would cost as much as the work. They
    # take every identifier form normalize_dpt does and refuse as _tavrel's write path does.
    encode = _native.encode
    decode = _native.decode
    decode_json = _native.decode_json


def datapoint(dpt: str) -> Datapoint:
    """Catalogue metadata of one datapoint type."""
    ident, name, bits, unit, group, fields = _native.datapoint(_identifier(dpt))
    return Datapoint(ident, name, bits, unit, group, tuple(Field(*field) for field in fields))


def datapoints() -> tuple[str, ...]:
    """Every identifier of the catalogue, in order."""
    return _native.datapoints()
