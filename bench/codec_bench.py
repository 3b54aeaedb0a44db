"""The codec rows of the benchmark table: runs bench/codec.py in a child process, interleaved
repetitions, and reduces its figures to ratios against xknx and against struct.unpack."""

import math

from common import median, run_child


def measure(build: str, quick: bool) -> dict:
    runs = [run_child("codec", build, 0.1 if quick else 0.2, 2) for _ in range(2 if quick else 3)]
    rows = []
    for index, first in enumerate(runs[0]["rows"]):
        row = {"dpt": first["dpt"]}
        for key in ("decode_ns", "xknx_decode_ns", "encode_ns", "xknx_encode_ns"):
            row[key] = median([run["rows"][index][key] for run in runs])
        row["decode_ratio"] = row["xknx_decode_ns"] / row["decode_ns"]
        row["encode_ratio"] = row["xknx_encode_ns"] / row["encode_ns"]
        rows.append(row)
    floor = {key: median([run["floor"][key] for run in runs]) for key in ("decode_ns", "unpack_ns")}
    floor["ratio"] = floor["decode_ns"] / floor["unpack_ns"]

    def geomean(values):
        return math.exp(sum(math.log(v) for v in values) / len(values))

    return {"rows": rows, "floor": floor,
            "decode_geomean": geomean([r["decode_ratio"] for r in rows]),
            "encode_geomean": geomean([r["encode_ratio"] for r in rows])}


def table_rows(codec: dict, row, fmt) -> list:
    for r in codec["rows"]:
        row(f"tavrel.decode {r['dpt']}, ns/call", fmt(r["decode_ns"]),
            f"{fmt(r['xknx_decode_ns'])} (xknx from_knx)", f"{fmt(r['decode_ratio'], 2)}x", "")
        row(f"tavrel.encode {r['dpt']}, ns/call", fmt(r["encode_ns"]),
            f"{fmt(r['xknx_encode_ns'])} (xknx to_knx)", f"{fmt(r['encode_ratio'], 2)}x", "")
    row("tavrel.decode, geometric mean of ratios", "", "", f"{fmt(codec['decode_geomean'], 2)}x",
        ">= 3x")
    row("tavrel.encode, geometric mean of ratios", "", "", f"{fmt(codec['encode_geomean'], 2)}x",
        ">= 2x")
    floor = codec["floor"]
    row("tavrel.decode 9.001 against struct.unpack('>H'), ns/call", fmt(floor["decode_ns"]),
        f"{fmt(floor['unpack_ns'])} (struct.unpack)", f"{fmt(floor['ratio'], 2)}x", "<= 3x")
    return []
