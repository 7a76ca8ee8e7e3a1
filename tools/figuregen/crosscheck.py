#!/usr/bin/env python3
"""Checks a candidate's vital signs on a grid of pushes that is not the sweep's.

    tools/figuregen/crosscheck.py [--sim PATH] [--headings H,H...] [--pitches P,P...]
                                  [--model FILE | PARAMS_JSON]

The sweep's grid is one sample of a chaotic fall; a candidate tuned on it can
meet a mark by luck. This runs the down-the-flight pushes at other headings
and pitches (every part, headings -0.6, -0.2, 0.3, 0.7 rad, pitches -0.3,
0.15, 0.4, full and half power), one fall per simulator run, and prints the
ground share, the power ratio of medians and the widest joint gap on that
grid. PARAMS_JSON is as for search.py (figuregen parameters plus
"spin_threshold"); '{}' is the figure of PARAMS at the game's spin threshold.
"""

import json
import re
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PARTS = ["paa", "kaula", "oikeakasivarsi", "vasenkasivarsi", "kroppa", "oikeakyynarvarsi", "vasenkyynarvarsi",
         "oikeareisi", "vasenreisi", "oikeasaari", "vasensaari", "oikeajalkatera", "vasenjalkatera"]
HEADINGS = [-0.6, -0.2, 0.3, 0.7]
PITCHES = [-0.3, 0.15, 0.4]


def fall(sim, model, spin, part, heading, pitch, power):
    """Score, whether the ground was reached, and the widest joint gap."""
    cmd = [sim, "--model", model, "--part", part, "--heading", repr(heading), "--pitch", repr(pitch),
           "--power", repr(power), "--trace"]
    if spin is not None:
        cmd += ["--spin-threshold", str(spin)]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True).stdout
    values, drift = {}, 0.0
    for line in out.splitlines():
        if line.startswith("trace "):
            m = re.search(r" drift=([-\d.naif]+)", line)
            drift = max(drift, float(m.group(1))) if m else float("inf")
        elif "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
    return int(values["score"]), int(values["groundContactTime"]) != 0, drift


def main(argv):
    sim = os.path.join(ROOT, "build", "bin", "vortenhalsko-sim")
    model, params = None, None
    global HEADINGS, PITCHES
    while argv:
        arg = argv.pop(0)
        if arg == "--sim":
            sim = argv.pop(0)
        elif arg == "--headings":
            HEADINGS = [float(x) for x in argv.pop(0).split(",")]
        elif arg == "--pitches":
            PITCHES = [float(x) for x in argv.pop(0).split(",")]
        elif arg == "--model":
            model = argv.pop(0)
        else:
            params = json.loads(arg)
    spin = None
    with tempfile.TemporaryDirectory() as folder:
        if model is None:
            if params is None:
                sys.exit(__doc__)
            params = dict(params)
            spin = params.pop("spin_threshold", None)
            model = os.path.join(folder, "figure.jm")
            with open(os.path.join(folder, "params.json"), "w") as f:
                json.dump(params, f)
            with open(model, "w") as out:
                subprocess.run([sys.executable, os.path.join(HERE, "figuregen.py"), "--params",
                                os.path.join(folder, "params.json")], stdout=out, check=True)
        scores = {0: [], 1: []}
        ground, drift = 0, 0.0
        for power in (0, 1):
            for part in PARTS:
                for heading in HEADINGS:
                    for pitch in PITCHES:
                        score, reached, gap = fall(sim, model, spin, part, heading, pitch, power)
                        scores[power].append(score)
                        ground += reached
                        drift = max(drift, gap)
    full, half = statistics.median(scores[0]), statistics.median(scores[1])
    n = len(scores[0]) + len(scores[1])
    print("ground %.1f%% (%d of %d) power ratio %.2f (median full %d, half %d) widest joint gap %.4f"
          % (100.0 * ground / n, ground, n, full / half if half else float("inf"), full, half, drift))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
