"""tavrel.encode, decode, decode_json and the catalogue's metadata, against _tavrel's write path."""

import decimal
import json
import math
import pathlib
import random
import struct

import pytest

import _tavrel
import tavrel
from conftest import free_udp_port

Route = _tavrel.NativeRouteClient


@pytest.mark.parametrize(
    "dpt, payload, expected",
    [
        ("1.001", "01", True),
        ("2.001", "02", {"c": True, "v": False}),
        ("5.001", "01", 0.4),
        ("5.001", "7f", 49.8),
        ("5.001", "80", 50.0),
        ("5.010", "ff", 255),
        ("7.003", "ffff", 655350),
        ("8.010", "ffce", -0.5),
        ("9.001", "0c33", 21.5),
        ("9.001", "acab", -272.96),
        ("9.001", "7fff", None),
        ("14.068", "3dcccccd", 0.1),
        ("16.000", "41424300000000000000000000000000"[:28], "ABC"),
        ("28.001", "68c3a96c6c6f00", "héllo"),
        ("20.102", "01", 1),
        ("DPST-9-1", "0c33", 21.5),
    ],
)
def test_decode(dpt, payload, expected):
    value = tavrel.decode(dpt, bytes.fromhex(payload))
    assert value == expected
    assert type(value) is type(expected) or isinstance(value, tavrel.Code)


def test_code_fields_read_as_codes_with_labels():
    mode = tavrel.decode("20.102", b"\x01")
    assert isinstance(mode, tavrel.Code) and isinstance(mode, int)
    assert (int(mode), mode.label) == (1, "Comfort")
    assert tavrel.decode("20.102", b"\x07", strict=False).label is None


@pytest.mark.parametrize(
    "dpt, payload, strict, code, field",
    [
        ("9.001", "0c", True, "semantic/payload-length", None),
        ("9.001", "0c", False, "semantic/payload-length", None),
        ("1.001", "03", True, "semantic/reserved-bits", "b"),
        ("9.001", "f800", True, "semantic/range", "FloatValue"),
        ("20.102", "05", True, "semantic/unknown-code", "HVACMode"),
        ("19.001", "7c0511181e000000", True, "semantic/relation", "HourOfDay"),
    ],
)
def test_decode_refusals(dpt, payload, strict, code, field):
    with pytest.raises(tavrel.KnxSemanticError) as info:
        tavrel.decode(dpt, bytes.fromhex(payload), strict=strict)
    assert (info.value.code, info.value.dpt, info.value.field) == (code, dpt, field)
    with pytest.raises(tavrel.KnxSemanticError) as again:
        tavrel.decode_json(dpt, bytes.fromhex(payload), strict=strict)
    assert str(again.value) == str(info.value)


def test_lenient_reading_returns_what_strict_refuses():
    assert tavrel.decode("9.001", bytes.fromhex("f800"), strict=False) == -671088.64
    assert tavrel.decode("1.001", b"\x03", strict=False) is True


@pytest.mark.parametrize(
    "dpt, payload, text",
    [
        ("5.001", "80", "50"),
        ("9.001", "acab", "-272.96"),
        ("14.068", "3dcccccd", "0.1"),
        ("9.001", "7fff", "null"),
        ("2.001", "03", '{"c":true,"v":true}'),
    ],
)
def test_decode_json_keeps_the_exact_number_text(dpt, payload, text):
    assert tavrel.decode_json(dpt, bytes.fromhex(payload)) == text


@pytest.mark.parametrize(
    "dpt, value, payload",
    [
        ("1.001", True, "01"),
        ("1.001", "on", "01"),
        ("9.001", 21.5, "0c33"),
        ("9.001", decimal.Decimal("-272.96"), "a156"),
        ("9.001", None, "7fff"),
        ("5.001", 50, "80"),
        ("20.102", "comfort", "01"),
        ("20.102", tavrel.Code(3, "Economy"), "03"),
        ("14.068", 0.1, "3dcccccd"),
        ("2.001", {"c": True, "v": True}, "03"),
        ("16.000", "ABC", "414243" + "00" * 11),
    ],
)
def test_encode(dpt, value, payload):
    assert tavrel.encode(dpt, value).hex() == payload


def test_decode_of_encode_and_encode_of_decode():
    for dpt, value in [("9.001", -272.96), ("5.001", 49.8), ("14.068", 0.1), ("8.010", -0.5)]:
        assert tavrel.decode(dpt, tavrel.encode(dpt, value)) == value
    # 0xACAB and 0xA156 read the same; the smallest exponent is the canonical form.
    assert tavrel.encode("9.001", tavrel.decode("9.001", bytes.fromhex("acab"))).hex() == "a156"


def test_a_flagged_field_reads_as_null_and_writes_back():
    payload = bytes.fromhex("000511" "0c0000" "1000")  # NY: no year
    value = tavrel.decode("19.001", payload)
    assert value["Year"] is None and value["NY"] is True
    assert tavrel.encode("19.001", value) == payload


@pytest.fixture
def route_pair():
    group = f"239.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}"
    options = {"multicast_group": group, "multicast_port": free_udp_port(),
               "interface": "127.0.0.1", "loopback": True}
    sender = Route.connect(json.dumps({**options, "source": "1.2.3"}))
    listener = Route.connect(json.dumps(options))
    listener.monitor_start()
    yield sender, listener
    sender.close()
    listener.close()


@pytest.mark.parametrize(
    "dpt, value",
    [
        ("5.010", 300),
        ("9.001", 100.01),
        ("9.001", "21.5"),
        ("1.001", 1),
        ("3.007", 3),
        ("3.007", {"c": True, "x": 1}),
        ("16.000", "ü"),
        ("16.000", "A" * 15),
        ("999.001", 1),
        ("9.1x", 1),
        ("9.001", [[[[[[[[[1]]]]]]]]]),
        ("5.006", 255),
        ("14.000", 1e39),
        ("232.600", {"R": 1, "G": 2, "B": 3, "W": 4}),
        ("232.600", {f"k{i:02}": i for i in range(16, 0, -1)}),
        ("232.600", {f"k{i:02}": i for i in range(17, 0, -1)}),
    ],
)
def test_encode_refuses_as_the_write_path_does(route_pair, dpt, value):
    sender, _ = route_pair
    with pytest.raises(_tavrel.KnxError) as wire:
        sender.send("1/2/3", dpt, json.dumps(value))
    with pytest.raises(_tavrel.KnxError) as offline:
        tavrel.encode(dpt, value)
    assert type(offline.value) is type(wire.value)
    assert (offline.value.code, offline.value.dpt, offline.value.field, str(offline.value)) == (
        wire.value.code, wire.value.dpt, wire.value.field, str(wire.value))


@pytest.mark.parametrize(
    "dpt, value",
    [
        ("1.001", True),
        ("9.001", 21.5),
        ("5.001", 50),
        ("28.001", "héllo"),
        ("19.001", {}),
        ("232.600", {"B": 30, "G": 20, "R": 10}),
        ("19.001", {"Seconds": 0, "Minutes": 1, "HourOfDay": 12, "DayOfWeek": 5,
                    "DayOfMonth": 17, "Month": 5, "Year": 2024, "NDoW": False}),
    ],
)
def test_encode_gives_the_octets_the_write_path_sends(route_pair, dpt, value):
    sender, listener = route_pair
    try:
        sender.send("1/2/3", dpt, json.dumps(value))
    except _tavrel.KnxError as refused:
        with pytest.raises(type(refused)):
            tavrel.encode(dpt, value)
        return
    event = json.loads(listener.monitor_next_json(3000))
    assert list(tavrel.encode(dpt, value)) == event["payload"]


@pytest.mark.parametrize(
    "value, error, message",
    [
        ({"R": 1, "G": object(), 5: 1}, TypeError, "not object"),
        ({5: 1, "R": object()}, TypeError, "must be str, not int"),
        ({"R": object(), "\ud800": 1}, TypeError, "not object"),
        ({"\ud800": 1, "R": object()}, UnicodeEncodeError, "surrogate"),
        ({f"k{i}": object() if i == 20 else 1 for i in range(30)}, TypeError, "not object"),
    ],
)
def test_a_dict_reports_the_first_fault_in_its_own_order(value, error, message):
    with pytest.raises(error, match=message):
        tavrel.encode("232.600", value)


def _floats(rng: random.Random, low: float, high: float, count: int) -> list[float]:
    """Floats around a field's range: plain draws, short decimals, doubles from random bits and
    the points where repr() changes notation."""
    values = [0.0, -0.0, 3.0, 1e16, 1e-5, 1e-4, 1234567890123456.0, 5e-324,
              1.7976931348623157e308, 0.1, -272.96, 670433.28, 670433.29]
    while len(values) < count:
        pick = rng.randrange(4)
        if pick == 0:
            values.append(rng.uniform(low * 1.5, high * 1.5))
        elif pick == 1:
            values.append(round(rng.uniform(low, high), rng.randrange(6)))
        elif pick == 2:
            x = struct.unpack("<d", rng.randbytes(8))[0]
            if math.isfinite(x):
                values.append(x)
        else:
            values.append(rng.uniform(-1, 1) * 10.0 ** rng.randrange(-30, 30))
    return values


@pytest.mark.parametrize(
    "dpt, low, high",
    [
        ("9.001", -273, 670433.28),  # an exact decimal on a 2-octet float
        ("8.010", -327.68, 327.67),  # an exact decimal on a grid
        ("5.001", 0, 100),  # a linear scaling
        ("14.068", -1e6, 1e6),  # a 4-octet float, rounded straight from the decimal
        ("7.001", 0, 65535),  # integers
        ("13.001", -2**31, 2**31 - 1),
        ("20.102", 0, 4),  # a code
        ("1.001", 0, 1),  # a boolean takes no number
    ],
)
def test_floats_encode_as_their_json_text_does(route_pair, dpt, low, high):
    """A float reaches the judge as the text repr() gives it, which is also its JSON text: every
    outcome, octets or refusal, is the write path's for that text."""
    sender, listener = route_pair
    rng = random.Random(f"floats {dpt}")
    for value in _floats(rng, low, high, 150):
        try:
            sender.send("1/2/3", dpt, json.dumps(value))
        except _tavrel.KnxError as wire:
            with pytest.raises(_tavrel.KnxError) as offline:
                tavrel.encode(dpt, value)
            assert (offline.value.code, str(offline.value)) == (wire.code, str(wire)), value
            continue
        event = json.loads(listener.monitor_next_json(3000))
        assert list(tavrel.encode(dpt, value)) == event["payload"], value


def test_metadata():
    ids = tavrel.datapoints()
    assert len(ids) == 463 and ids[0] == "1.001" and "9.001" in ids
    temp = tavrel.datapoint("9.001")
    assert (temp.id, temp.name, temp.bits, temp.group) == ("9.001", "DPT_Value_Temp", 16, True)
    (field,) = temp.fields
    assert (field.name, field.kind, field.minimum, field.maximum, field.step) == (
        "FloatValue", "float16", "-273", "670433.28", "0.01")
    assert tavrel.datapoint("20.102").fields[0].codes[1] == "Comfort"
    assert tavrel.datapoint("28.001").bits is None
    with pytest.raises(ValueError):
        tavrel.datapoint("DPT-9")


FACTS = pathlib.Path("/work/shared/reference/dpt-facts/all-rows.jsonl")


def _fact_units(fields):
    for field in fields:
        if field.get("fields"):
            yield from _fact_units(field["fields"])
        elif field.get("unit") and field.get("enc") != "r":
            yield field["unit"]


@pytest.mark.skipif(not FACTS.exists(), reason="the datapoint facts are not on this machine")
def test_every_unit_the_facts_give_is_in_the_catalogue():
    missing = []
    for line in FACTS.read_text(encoding="utf-8").splitlines():
        row = json.loads(line)
        # Sets: a repeated group's members are listed once, where the facts list every instance.
        expected = sorted(set(_fact_units(row["fields"])))
        fields = tavrel.datapoint(row["id"]).fields
        got = sorted({field.unit for field in fields if field.unit is not None})
        if got != expected:
            missing.append((row["id"], expected, got))
    assert not missing, missing[:10]


def test_units_of_a_row_and_its_fields():
    assert tavrel.datapoint("9.001").unit == "°C"
    assert tavrel.datapoint("13.002").fields[0].unit == "m³/h"
    assert tavrel.datapoint("1.001").unit is None
