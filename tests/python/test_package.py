"""The tavrel package: its identity with _tavrel, group addresses in every style, identifiers."""

import importlib.metadata

import _tavrel
import pytest

import tavrel
import tavrel._native


def test_exception_classes_are_the_low_level_modules_own():
    for name in ("KnxError", "KnxResolveError", "KnxTransportError", "KnxSemanticError",
                 "KnxAdapterError"):
        assert getattr(tavrel, name) is getattr(_tavrel, name)


def test_version_and_native_catalogue():
    assert tavrel.__version__ == importlib.metadata.version("tavrel")
    assert tavrel._native.catalogue_size() == 463
    assert tavrel._native.__doc__


@pytest.mark.parametrize(
    "group, three_level, raw",
    [
        ("1/2/3", "1/2/3", 2563),
        ("1/515", "1/2/3", 2563),
        ("2563", "1/2/3", 2563),
        (2563, "1/2/3", 2563),
        ("31/7/255", "31/7/255", 0xFFFF),
        ("31/2047", "31/7/255", 0xFFFF),
        ("65535", "31/7/255", 0xFFFF),
        ("0/0/0", "0/0/0", 0),
        (0, "0/0/0", 0),
    ],
)
def test_group_address_styles(group, three_level, raw):
    assert tavrel.group_address(group) == three_level
    assert tavrel.group_raw(group) == raw


@pytest.mark.parametrize(
    "group, error, message",
    [
        ("32/0/0", ValueError, "main group 32 is out of range 0..31"),
        ("1/8/0", ValueError, "middle group 8 is out of range 0..7"),
        ("1/2/256", ValueError, "sub group 256 is out of range 0..255"),
        ("1/2048", ValueError, "sub group 2048 is out of range 0..2047"),
        ("65536", ValueError, "address 65536 is out of range 0..65535"),
        (65536, ValueError, "raw value out of range"),
        (-1, ValueError, "raw value out of range"),
        ("1/2/3/4", ValueError, "expected 1/2/3, 1/515 or 2563"),
        ("1//3", ValueError, "middle group '' is not a number"),
        (" 1/2/3", ValueError, "is not a number"),
        ("+1/2/3", ValueError, "is not a number"),
        ("1/2/٣", ValueError, "is not a number"),
        ("", ValueError, "is not a number"),
        (True, TypeError, "must be str or int, not bool"),
        (1.0, TypeError, "must be str or int, not float"),
    ],
)
def test_group_address_refusals(group, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(".", r"\.")):
        tavrel.group_raw(group)


@pytest.mark.parametrize("raw, style, text", [
    (2563, "three-level", "1/2/3"), (2563, "two-level", "1/515"), (2563, "free", "2563"),
])
def test_group_text_styles(raw, style, text):
    assert tavrel.group_text(raw, style) == text


@pytest.mark.parametrize(
    "groups, inside, outside",
    [
        (["1/2/*"], ["1/2/0", "1/2/255", "1/514"], ["1/3/0", "2/2/0"]),
        (["1/*/5"], ["1/0/5", "1/7/5"], ["1/0/6", "2/0/5"]),
        (["3/*"], ["3/0/0", "3/7/255"], ["4/0/0"]),
        (["*/*/*"], ["0/0/0", "31/7/255"], []),
        (["1/2/3", 2564, "9/*/*"], ["1/2/3", "1/2/4", "9/1/1"], ["1/2/5", "8/0/0"]),
        ("1/2/3", ["1/515"], ["1/2/4"]),
    ],
)
def test_group_filter(groups, inside, outside):
    selected = tavrel.GroupFilter(groups)
    assert all(selected.matches(g) for g in inside)
    assert not any(selected.matches(g) for g in outside)


@pytest.mark.parametrize("groups, message", [
    ([], "pass None for every group"), (["1/2/3/*"], "needs 1/2/\\* or 1/\\* form"),
    (["1/9/*"], "middle group 9"), (["*"], "needs"),
])
def test_group_filter_refusals(groups, message):
    with pytest.raises(ValueError, match=message):
        tavrel.GroupFilter(groups)


@pytest.mark.parametrize(
    "text, normal",
    [
        ("DPST-9-1", "9.001"), ("dpst-9-1", "9.001"), ("DPT-9-1", "9.001"), ("9.1", "9.001"),
        ("9.001", "9.001"), ("09.00001", "9.001"), ("20.1203", "20.1203"),
        ("DPST-284-1200", "284.1200"), ("DPT-9", None), ("9", None),
    ],
)
def test_normalize_dpt(text, normal):
    assert tavrel.normalize_dpt(text) == normal


@pytest.mark.parametrize("text", ["", "9.", ".1", "DPST-9", "DPST-9-", "9-1", "DPST_9_1", " 9.001",
                                  "9.001 ", "9.0x1", "70000.1", "٩.001"])
def test_normalize_dpt_refusals(text):
    with pytest.raises(ValueError, match="invalid datapoint identifier"):
        tavrel.normalize_dpt(text)
