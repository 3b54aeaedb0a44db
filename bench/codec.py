"""tavrel.decode and tavrel.encode per call through Python against xknx's from_knx and to_knx on
the benchmark rows, and decoding a scalar row against struct.unpack of the same octets.

xknx gets its transcoder resolved once, before timing, and its payload already wrapped in the
DPTArray/DPTBinary it reads; ours resolves the identifier text on every call, as a user's call
does. Both sides produce and read the same payloads.

Usage: codec.py BUILD_DIR SECONDS REPETITIONS
Prints {"rows": [{"dpt", "decode_ns", "xknx_decode_ns", "encode_ns", "xknx_encode_ns"}],
        "floor": {"dpt", "decode_ns", "unpack_ns"}}.
"""

import importlib.util
import json
import os
import pathlib
import statistics
import struct
import sys
import time

from cases import SHARED

REPO = pathlib.Path(__file__).resolve().parents[1]


def import_tavrel(build: str):
    """The package from the source tree with the native half from the build directory, unless an
    installed tavrel is at hand."""
    try:
        import tavrel

        return tavrel
    except ImportError:
        pass
    native = next(pathlib.Path(build).glob("_native*.so"))
    spec = importlib.util.spec_from_file_location("tavrel._native", native)
    module = importlib.util.module_from_spec(spec)
    sys.modules["tavrel._native"] = module
    spec.loader.exec_module(module)
    sys.path.insert(0, str(REPO / "python"))
    import tavrel

    return tavrel


def per_call_ns(operation, seconds: float) -> float:
    done = 0
    start = time.perf_counter()
    end = start + seconds
    now = start
    while now < end:
        for _ in range(200):
            operation()
        done += 200
        now = time.perf_counter()
    return (now - start) / done * 1e9


def main():
    build, seconds, repetitions = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    tavrel = import_tavrel(build)
    from xknx.dpt import DPTArray, DPTBase, DPTBinary

    operations = []
    for dpt, document, xknx_value in SHARED:
        value = json.loads(document)
        payload = tavrel.encode(dpt, value)
        transcoder = DPTBase.parse_transcoder(dpt)
        wrapped = transcoder.to_knx(xknx_value)
        wrapped = DPTBinary(wrapped.value) if isinstance(wrapped, DPTBinary) else DPTArray(
            bytes(wrapped.value))
        decode, encode = tavrel.decode, tavrel.encode
        operations.append((
            lambda dpt=dpt, payload=payload: decode(dpt, payload),
            lambda transcoder=transcoder, wrapped=wrapped: transcoder.from_knx(wrapped),
            lambda dpt=dpt, value=value: encode(dpt, value),
            lambda transcoder=transcoder, v=xknx_value: transcoder.to_knx(v),
        ))
    floor_payload = tavrel.encode("9.001", 21.5)
    unpack = struct.unpack
    floor = (lambda: tavrel.decode("9.001", floor_payload),
             lambda: unpack(">H", floor_payload))

    samples = [[[] for _ in range(4)] for _ in operations]
    floor_samples = [[], []]
    for row in operations:
        for operation in row:
            operation()  # warm lazily built state
    for _ in range(repetitions):
        for row, sample in zip(operations, samples):
            for operation, into in zip(row, sample):
                into.append(per_call_ns(operation, seconds))
        for operation, into in zip(floor, floor_samples):
            into.append(per_call_ns(operation, seconds))

    rows = []
    for (dpt, _, _), sample in zip(SHARED, samples):
        ours_decode, xknx_decode, ours_encode, xknx_encode = map(statistics.median, sample)
        rows.append({"dpt": dpt, "decode_ns": ours_decode, "xknx_decode_ns": xknx_decode,
                     "encode_ns": ours_encode, "xknx_encode_ns": xknx_encode})
    print(json.dumps({"rows": rows, "floor": {
        "dpt": "9.001", "decode_ns": statistics.median(floor_samples[0]),
        "unpack_ns": statistics.median(floor_samples[1])}}))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
