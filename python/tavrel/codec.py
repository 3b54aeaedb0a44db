"""Datapoint values without a network: identifiers now; encode, decode and metadata follow."""

from __future__ import annotations

import re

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
