"""Full project extraction: tavrel.load_project against xknxproject's parse() on every shared
sample (protected ones with their password) and on generated projects, each side in its own
process (bench/project.py) so that each has its own peak memory.

run.py calls stage_package() once, then rows(directory) for the results and table(results) for
the lines of the table.
"""

from __future__ import annotations

import math
import os
import shutil
import sys

import genproject
from common import HERE, median, run_child

SAMPLES = os.environ.get("TAVREL_ETS_SAMPLES", "/work/shared/data/ets-projects")
PASSWORDS = {
    "ets6_free": None, "ets6_two_level": None, "testprojekt-ets6-functions": None,
    "testprojekt-ets6": "test", "xknx_test_project_no_password": None,
    "test_project-ets4-no_password": None, "test_project-ets4": "test",
}


def log(text):
    print(text, file=sys.stderr, flush=True)


def stage_package(build):
    """Lays out build/tavrel/ (the pure-Python package beside the built tavrel._native) so that
    `import tavrel` in a child with PYTHONPATH=build finds this tree's code."""
    target = os.path.join(build, "tavrel")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, "..", "python", "tavrel"), target)
    for name in os.listdir(build):
        if name.startswith("_native.") and name.endswith(".so"):
            shutil.copy2(os.path.join(build, name), os.path.join(target, name))
            return
    raise RuntimeError(f"no tavrel._native in {build}")


def pair(path, password, reps_ours, reps_peer):
    extra = [] if password is None else [password]
    ours = run_child("project", "tavrel", path, reps_ours, *extra)
    peer = run_child("project", "xknxproject", path, reps_peer, *extra, timeout=900)
    out = {}
    for side, r in (("tavrel", ours), ("xknxproject", peer)):
        out[side] = {"seconds": median(r["seconds"]), "peak_mb": r["maxrss_kb"] / 1024,
                     "peak_over_baseline_mb": (r["maxrss_kb"] - r["baseline_kb"]) / 1024,
                     "group_addresses": r["group_addresses"], "devices": r["devices"]}
    out["ratio"] = out["xknxproject"]["seconds"] / out["tavrel"]["seconds"]
    return out


def rows(directory, reps=5):
    samples = {}
    for name, password in PASSWORDS.items():
        path = os.path.join(SAMPLES, f"{name}.knxproj")
        if not os.path.isfile(path):
            log(f"project samples: {path} absent, skipped")
            continue
        log(f"project sample: {name}")
        samples[name] = pair(path, password, reps, 3)
    generated = {}
    for groups, devices in ((10000, 1000), (20000, 2000)):
        log(f"generated project: {groups} group addresses, {devices} devices")
        path = os.path.join(directory, f"full-{groups}.knxproj")
        octets = genproject.generate(path, groups, devices)
        generated[groups] = pair(path, None, reps, 3)
        generated[groups]["xml_mb"] = octets / 1e6
    ratios = [s["ratio"] for s in samples.values()]
    half, full = generated[10000], generated[20000]
    slope = {side: (full[side]["seconds"] - half[side]["seconds"]) / 10000 * 1e6
             for side in ("tavrel", "xknxproject")}
    return {"samples": samples, "generated": generated,
            "samples_geomean": math.exp(sum(map(math.log, ratios)) / len(ratios)) if ratios else None,
            "slope_us_per_group_address": slope,
            # Linear growth: the slope over the second half predicts the full time from the half.
            "full_over_half": {side: full[side]["seconds"] / half[side]["seconds"]
                               for side in ("tavrel", "xknxproject")}}


def table(results, fmt):
    """Lines for run.py's table, in its column order."""
    out = []
    for name, r in results["samples"].items():
        out.append((f"project full extraction, sample {name}: ms",
                    fmt(r["tavrel"]["seconds"] * 1e3, 1), fmt(r["xknxproject"]["seconds"] * 1e3, 1),
                    fmt(r["ratio"], 1) + "x", ""))
    if results["samples_geomean"] is not None:
        out.append(("project full extraction, samples: geometric mean of ratios", "", "",
                    fmt(results["samples_geomean"], 1) + "x", ">= 10x"))
    for groups, r in results["generated"].items():
        t, p = r["tavrel"], r["xknxproject"]
        out.append((f"project full extraction, generated {groups} GA / {t['devices']} dev "
                     f"({fmt(r['xml_mb'], 1)} MB XML): s", fmt(t["seconds"], 3),
                     fmt(p["seconds"], 3), fmt(r["ratio"], 1) + "x", ""))
        out.append((f"project full extraction, generated {groups} GA: peak RSS MB (over baseline)",
                    f"{fmt(t['peak_mb'], 1)} ({fmt(t['peak_over_baseline_mb'], 1)})",
                    f"{fmt(p['peak_mb'], 1)} ({fmt(p['peak_over_baseline_mb'], 1)})", "", ""))
    slope, growth = results["slope_us_per_group_address"], results["full_over_half"]
    out.append(("project full extraction: slope us/GA, 10000 -> 20000 GA (time ratio)",
                f"{fmt(slope['tavrel'], 2)} ({fmt(growth['tavrel'], 2)})",
                f"{fmt(slope['xknxproject'], 2)} ({fmt(growth['xknxproject'], 2)})", "", "linear (~2)"))
    return out
