#!/usr/bin/env python3
"""Searches figure candidates through the simulator's sweep, one at a time.

    tools/figuregen/search.py [--sim PATH] [--stride N] [--log FILE] [--seed S]
                              [--count N] [--base JSON] [--space JSON] [--margin]

Each candidate is the base parameters (figuregen PARAMS, overridden by --base,
plus "spin_threshold" for the simulator) with some of the SPACE's parameters
moved: a random value from the parameter's list. The first candidates are drawn
around the base; later ones around the best so far (the candidate whose worst
target is nearest to being met, see margin()). Every candidate's vital signs go
to the log as one JSON line as soon as its sweep ends, so a search can be
stopped at any time and its log read with --top:

    tools/figuregen/search.py --log /tmp/search.log --count 40
    tools/figuregen/search.py --log /tmp/search.log --top 10

Sweeps run one after the other on the full grid (--stride 1) without the ERP
margin passes unless --margin is given: the full grid is what the targets are
judged on; a stride sample's power ratio does not survive it.
"""

import itertools
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The values each searched parameter may take.
SPACE = {
    "stance_y": [0.0, 0.05, 0.1, 0.15, 0.2, 0.22, 0.25, 0.27, 0.3, 0.33],
    "total_mass": [280, 300, 320, 340, 360, 380, 400, 440],
    "Gravity": [5, 6, 7, 8, 9, 10, 11, 12],
    "elbow_z": [2.8, 2.85, 2.88, 2.91],
    "foot_len": [0.5, 0.55, 0.6, 0.66, 0.72],
    "ERP": [0.7, 0.75, 0.8, 0.85],
    "spin_threshold": [9, 10, 11, 12, 14],
    "elbow_bend": [50, 70, 90, 110],
}


def summary_numbers(lines):
    """The sweep's '#' lines as a dict of numbers."""
    text = "\n".join(lines)

    def grab(pattern, default=None, cast=float):
        m = re.search(pattern, text)
        return cast(m.group(1)) if m else default

    return dict(
        down=grab(r"down the flight=([\d.]+)%"),
        all=grab(r"all falls=([\d.]+)%"),
        ratio=grab(r"power ratio [^=]*=([\d.]+|inf)"),
        drift=grab(r"# nonFinite=\d+ maxSpeed=[\d.]+ maxJointDrift=([\d.]+)"),
        speed=grab(r"# nonFinite=\d+ maxSpeed=([\d.]+)"),
        nonfinite=grab(r"# nonFinite=(\d+) ", cast=int),
        margin_drift=grab(r"ERP \+-0.01: nonFinite=\d+ maxSpeed=[\d.]+ maxJointDrift=([\d.]+)"),
        margin_speed=grab(r"ERP \+-0.01: nonFinite=\d+ maxSpeed=([\d.]+)"),
        std_score=grab(r"standard push: score=(\d+)", cast=int),
        std_ground=grab(r"standard push: score=\d+ groundContactTime=(\d+)", cast=int),
        best_median=grab(r"best/median=([\d.]+)"),
        max=grab(r"max=(\d+)", cast=int),
        median=grab(r"median=(\d+) mean", cast=int),
        over=grab(r"over 0.1 in (\d+) falls", cast=int),
        checks=grab(r"checks=(\w+)", cast=str),
        own_height_s=grab(r"falls its own height in ([\d.]+) s"),
        ground_s=grab(r"to the ground in a median ([\d.]+) s"),
        round_s=grab(r"rounds last a median ([\d.]+) s"),
        no_damage=grab(r"no damage in ([\d.]+)%"),
        above40000=grab(r"above 40000 in ([\d.]+)%"),
    )


def margin(v):
    """The worst target's share of its mark (>= 1 when every target is met)."""
    if v.get("down") is None or v.get("drift") is None:
        return 0.0
    drift = max(v["drift"], v["margin_drift"] or 0)
    terms = [
        v["down"] / 55.0,
        v["all"] / 35.0,
        v["ratio"] / 1.0,
        0.1 / max(drift, 1e-9) if drift < 0.1 else 0.1 / max(drift, 1e-9) - 0.01,
        v["best_median"] / 3.0,
        v["max"] / 40001.0,
        1.0 if v["std_ground"] else 0.9,
        1.0 if 10000 <= v["std_score"] <= 200000 else 0.9,
    ]
    return min(terms)


def sweep_output(sim, stride, with_margin, params, folder, tag=""):
    """Generates the candidate's figure into folder and sweeps it; returns the
    simulator's whole output, or raises ValueError with figuregen's refusal."""
    params = dict(params)
    # The spin-damping threshold lives in the physics code, not the model
    # file; the simulator takes it on its command line.
    spin = params.pop("spin_threshold", None)
    damping = params.pop("spin_damping", None)
    params_file = os.path.join(folder, "params%s.json" % tag)
    model = os.path.join(folder, "figure%s.jm" % tag)
    with open(params_file, "w") as f:
        json.dump(params, f)
    with open(model, "w") as out:
        gen = subprocess.run([sys.executable, os.path.join(HERE, "figuregen.py"), "--params", params_file],
                             stdout=out, stderr=subprocess.PIPE, text=True)
    if gen.returncode != 0:
        raise ValueError(gen.stderr.strip())
    cmd = [sim, "--model", model, "--sweep", "--stride", str(stride)]
    if not with_margin:
        cmd.append("--no-margin")
    if spin is not None:
        cmd += ["--spin-threshold", str(spin)]
    if damping is not None:
        cmd += ["--spin-damping", str(damping)]
    return subprocess.run(cmd, stdout=subprocess.PIPE, text=True).stdout


def sweep(sim, stride, with_margin, params, folder, keep=None):
    try:
        output = sweep_output(sim, stride, with_margin, params, folder)
    except ValueError as refusal:
        return {"error": str(refusal)}
    if keep:
        # The per-fall CSV, for looking into one candidate's falls later.
        name = "%08x.csv" % (zlib.crc32(json.dumps(params, sort_keys=True).encode()) & 0xffffffff)
        with open(os.path.join(keep, name), "w") as f:
            f.write(output)
    return summary_numbers([l for l in output.splitlines() if l.startswith("#")])


def read_log(path):
    entries = []
    if os.path.exists(path):
        for line in open(path):
            line = line.strip()
            if line and not line.startswith("#"):
                entries.append(json.loads(line))
    return entries


def main(argv):
    sim = os.path.join(ROOT, "build", "bin", "vortenhalsko-sim")
    stride, log, seed, count, base, with_margin, top, keep = 1, "search.log", 1, 20, {}, False, 0, None
    space = dict(SPACE)
    explicit = []
    while argv:
        arg = argv.pop(0)
        if arg == "--sim":
            sim = argv.pop(0)
        elif arg == "--stride":
            stride = int(argv.pop(0))
        elif arg == "--log":
            log = argv.pop(0)
        elif arg == "--seed":
            seed = int(argv.pop(0))
        elif arg == "--count":
            count = int(argv.pop(0))
        elif arg == "--base":
            base = json.loads(argv.pop(0))
        elif arg == "--space":
            space = json.loads(argv.pop(0))
        elif arg == "--keep":
            keep = argv.pop(0)
            os.makedirs(keep, exist_ok=True)
        elif arg == "--margin":
            with_margin = True
        elif arg == "--top":
            top = int(argv.pop(0))
        elif arg == "--try":
            explicit.append(json.loads(argv.pop(0)))
        elif arg == "--grid":
            # Every combination of the listed values, each on top of the base.
            grid = json.loads(argv.pop(0))
            keys = sorted(grid)
            for values in itertools.product(*(grid[k] for k in keys)):
                explicit.append(dict(zip(keys, values)))
        else:
            sys.exit(__doc__)
    entries = read_log(log)
    if top:
        for e in sorted(entries, key=lambda e: -e["margin"])[:top]:
            print("%.3f" % e["margin"], json.dumps(e["vitals"], sort_keys=True), json.dumps(e["params"], sort_keys=True))
        return 0
    rng = random.Random(seed)
    tried = {json.dumps(e["params"], sort_keys=True) for e in entries if e.get("stride") == stride
             and e.get("with_margin") == with_margin}
    with tempfile.TemporaryDirectory() as folder:
        count = max(count, len(explicit))
        for n in range(count):
            if explicit:
                params = dict(base)
                params.update(explicit.pop(0))
            else:
                scored = [e for e in entries if "margin" in e and e.get("stride") == stride]
                centre = max(scored, key=lambda e: e["margin"])["params"] if scored and n > 2 else base
                params = dict(centre)
                for key in rng.sample(sorted(space), rng.randint(1, 3)):
                    params[key] = rng.choice(space[key])
            key = json.dumps(params, sort_keys=True)
            if key in tried:
                continue
            tried.add(key)
            vitals = sweep(sim, stride, with_margin, params, folder, keep)
            entry = {"params": params, "stride": stride, "with_margin": with_margin, "vitals": vitals}
            if "error" not in vitals:
                entry["margin"] = round(margin(vitals), 4)
            entries.append(entry)
            with open(log, "a") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")
            print(entry.get("margin"), json.dumps(vitals, sort_keys=True), key, flush=True)
            if vitals.get("checks") == "pass" and not with_margin:
                # Every mark met on the grid: the ERP passes decide.
                vitals = sweep(sim, stride, True, params, folder)
                entry = {"params": params, "stride": stride, "with_margin": True, "vitals": vitals,
                         "margin": round(margin(vitals), 4)}
                entries.append(entry)
                with open(log, "a") as f:
                    f.write(json.dumps(entry, sort_keys=True) + "\n")
                print("margin pass:", entry["margin"], json.dumps(vitals, sort_keys=True), key, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
