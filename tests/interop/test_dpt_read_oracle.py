"""Our readings against xknx's `from_knx`, datapoint type by datapoint type.

Every datapoint type that both our catalogue and xknx 4.1.1 read gets the same payloads: every
payload of a row of one octet or less, a sweep of 2-octet payloads with the special values and
both ends, and seeded random payloads of larger rows. Both sides read each one (ours strictly).
For types whose xknx value is a number, a text or a boolean, the values must be equal; for the
others (xknx's own records and enumerations) the outcomes must agree, read or refused. Every
difference is listed in DIFFERENCES with its reason, so an unlisted difference fails, and so does
a listed one that stops happening.
"""

import enum
import json
import math
import pathlib
import random

import pytest

import tavrel

from xknx.dpt import DPTArray, DPTBase, DPTBinary
from xknx.exceptions import ConversionError

REPO = pathlib.Path(__file__).resolve().parents[2]
CATALOGUE = json.loads((REPO / "src/catalog/data/catalog.json").read_text())["rows"]


def _xknx_has(dpt: str) -> bool:
    transcoder = DPTBase.parse_transcoder(dpt)
    main, sub = (int(part) for part in dpt.split("."))
    return transcoder is not None and (transcoder.dpt_main_number, transcoder.dpt_sub_number) == (
        main, sub)


SHARED = {row["id"]: row for row in CATALOGUE if _xknx_has(row["id"])}


def payloads(row) -> list[bytes]:
    form = row["form"]
    if form.startswith("sub"):
        return [bytes([value]) for value in range(1 << int(form.split()[1]))]
    size = int(form.split()[1]) if form.startswith("octets") else None
    if size == 1:
        return [bytes([value]) for value in range(256)]
    if size == 2:
        specials = [0x0000, 0x0001, 0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0xACAB,
                    0xA156, 0x0C33, 0xF800, 0x07FF, 0x87FF]
        return [value.to_bytes(2, "big") for value in sorted(set(range(0, 0x10000, 97)) |
                                                            set(specials))]
    generator = random.Random(f"read oracle {row['id']}")
    if size is None:
        texts = [b"", b"KNX", "h\u00e9llo".encode(), bytes(range(1, 40))]
        return [text + b"\x00" for text in texts] + [b"no terminator"]
    chosen = [bytes(size), bytes([0xFF] * size)]
    chosen += [bytes(generator.randrange(256) for _ in range(size)) for _ in range(200)]
    return chosen


# --- one reading on each side -------------------------------------------------------------------

SCALAR_KINDS = (bool, int, float, str)


def xknx_read(dpt: str, row, payload: bytes):
    transcoder = DPTBase.parse_transcoder(dpt)
    value = DPTBinary(payload[0]) if row["form"].startswith("sub") else DPTArray(payload)
    try:
        result = transcoder.from_knx(value)
    except (ConversionError, ValueError, KeyError, IndexError, TypeError) as error:
        return ("refused", type(error).__name__)
    if isinstance(result, enum.Enum) and isinstance(result.value, bool):
        result = result.value  # 1.xxx: an enumeration of two booleans
    return ("read", result)


def our_read(dpt: str, payload: bytes):
    try:
        return ("read", tavrel.decode(dpt, payload))
    except tavrel.KnxError as error:
        return ("refused", error.code)


def same_value(ours, theirs) -> bool:
    if isinstance(theirs, bool) or isinstance(ours, bool):
        return ours is theirs
    if isinstance(theirs, str):
        return ours == theirs
    if ours is None or theirs is None:
        return ours is theirs
    if isinstance(theirs, float) and math.isnan(theirs):
        return False
    return float(ours) == float(theirs)


def differences(dpt: str) -> dict[str, tuple[bytes, object, object]]:
    """The kinds of difference found for one type, each with its first example."""
    row = SHARED[dpt]
    found: dict[str, tuple[bytes, object, object]] = {}
    for payload in payloads(row):
        ours, theirs = our_read(dpt, payload), xknx_read(dpt, row, payload)
        if ours[0] == "refused" and theirs[0] == "refused":
            continue
        if ours[0] == "refused":
            kind = f"xknx reads what we refuse ({ours[1]})"
        elif theirs[0] == "refused":
            kind = "we read what xknx refuses"
        elif isinstance(theirs[1], SCALAR_KINDS) or theirs[1] is None:
            if same_value(ours[1], theirs[1]):
                continue
            kind = "values differ"
        else:
            continue  # xknx's own records: outcomes agree, vocabularies differ
        found.setdefault(kind, (payload, ours[1], theirs[1]))
    return found


# --- the listed differences ---------------------------------------------------------------------

WE_REFUSE_RANGE = "xknx reads what we refuse (semantic/range)"
WE_REFUSE_RESERVED = "xknx reads what we refuse (semantic/reserved-bits)"
WE_REFUSE_RELATION = "xknx reads what we refuse (semantic/relation)"
THEY_REFUSE = "we read what xknx refuses"
VALUES = "values differ"

# Keyed by identifier, or by main number for every shared type of that family.
DIFFERENCES: dict[tuple[str, str], str] = {
    # Values.
    ("4", VALUES): "a NUL octet is a character of the row (the write path sends it for \"\\u0000\"); "
                   "xknx drops it and reads an empty text",
    ("5.001", VALUES): "xknx reads whole percents, so 256 codes collapse to 101 values; we read "
                       "the shortest decimal that writes back the same code (raw 1 is 0.4)",
    ("8.010", VALUES): "xknx multiplies by 0.01 in binary floating point (4.8500000000000005); we "
                       "read the exact grid value 4.85",
    ("13.002", VALUES): "xknx ignores the row's 0.0001 m3/h resolution and reads the raw count",
    ("14", VALUES): "xknx rounds to 7 significant digits, so reading back what it wrote changes "
                    "the value; we read the shortest decimal with the same single-precision bits",
    ("17.001", VALUES): "xknx counts scenes from 1; the row carries the scene number 0..63 as it "
                        "is on the bus, as our write path does",
    ("234", VALUES): "the row is two character fields, which we read as an object of both; xknx "
                     "joins them into one text and changes the case of one of them",
    # What we refuse and xknx reads.
    ("4.001", WE_REFUSE_RANGE): "an octet above 0x7F is outside the ASCII repertoire of the row; "
                                "xknx decodes it as Latin-1",
    ("16.000", WE_REFUSE_RANGE): "the same for the 14 characters of the ASCII text row",
    ("14", WE_REFUSE_RANGE): "a NaN or an infinity is no value a document can carry; xknx returns "
                             "float nan (lenient reading gives None)",
    ("225", WE_REFUSE_RANGE): "a time period of 0 is outside the declared range 100 to "
                              "6553500 ms; xknx does not check it",
    ("10.001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("11.001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("16", WE_REFUSE_RESERVED): "a character after the NUL padding was never written by a "
                                "conforming sender; xknx reads through the padding",
    ("18.001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("19.001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.002", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.101", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.103", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.104", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.105", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.106", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.601", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.1000", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.1001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.1002", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("21.1201", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("22.100", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("22.101", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("22.1000", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("26.001", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("207.100", WE_REFUSE_RESERVED): "xknx ignores reserved status bits",
    ("207.101", WE_REFUSE_RESERVED): "xknx ignores reserved status bits",
    ("207.102", WE_REFUSE_RESERVED): "xknx ignores reserved status bits",
    ("207.104", WE_REFUSE_RESERVED): "xknx ignores reserved status bits",
    ("207.105", WE_REFUSE_RESERVED): "xknx ignores reserved status bits",
    ("229.001", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the status octet",
    ("229.001", WE_REFUSE_RELATION): "the Z8 status may not be out of service and faulty at once; "
                                     "xknx reads both flags",
    ("235.001", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the validity octet",
    ("237.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("240.800", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the validity octet",
    ("241.800", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("242.600", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the validity octet",
    ("243.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("244.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("246.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("247.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("250.600", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the validity octet",
    ("251.600", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the validity octet",
    ("252.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("253.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("254.600", WE_REFUSE_RESERVED): "xknx ignores reserved bits",
    ("273", WE_REFUSE_RESERVED): "xknx ignores the reserved bits of the validity octet",
    # What we read and xknx refuses.
    ("9", THEY_REFUSE): "0x7FFF is the invalid-data marker, which we read as None; xknx raises",
    ("234", THEY_REFUSE): "xknx refuses NUL characters; we read them as the characters they are",
    ("237.600", THEY_REFUSE): "xknx refuses a group address above 15 with the address "
                              "indicator set; the row declares a 6-bit address either way",
    ("255.001", THEY_REFUSE): "xknx refuses coordinates outside +-180 and +-90 degrees; the row "
                              "declares no range, so we read the single-precision values",
    ("273.003", THEY_REFUSE): "xknx refuses a maximum below the minimum; the row declares no "
                              "relation between them",
    ("273.004", THEY_REFUSE): "xknx refuses a maximum below the minimum; the row declares no "
                              "relation between them",
}


def listed(dpt: str) -> dict[str, str]:
    main = dpt.split(".")[0]
    return {kind: reason for (key, kind), reason in DIFFERENCES.items() if key in (dpt, main)}


@pytest.mark.parametrize("dpt", sorted(SHARED, key=lambda d: tuple(map(int, d.split(".")))))
def test_reading_agrees_with_xknx_or_the_difference_is_listed(dpt):
    found = differences(dpt)
    expected = listed(dpt)
    unlisted = {kind: example for kind, example in found.items() if kind not in expected}
    assert not unlisted, f"{dpt}: unlisted difference (payload, ours, xknx): {unlisted}"
    stopped = set(expected) - set(found)
    assert not stopped, f"{dpt}: listed difference no longer happens: {stopped}"


def test_every_listed_difference_names_a_shared_type():
    keys = {key for key, _ in DIFFERENCES}
    families = {dpt.split(".")[0] for dpt in SHARED}
    assert keys <= set(SHARED) | families
