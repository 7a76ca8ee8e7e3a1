#!/usr/bin/env python3
"""Screens figure candidates through the simulator's sweep.

    tools/figuregen/screen.py [--sim PATH] [--stride N] [--margin] [-j N] CANDIDATE...

A candidate is a JSON object of figuregen parameters to override, such as
'{"Gravity": 9, "ERP": 0.8}' (plus "spin_threshold", passed to the
simulator's --spin-threshold), or @FILE holding one such object per line
(lines starting with # are skipped). Each candidate's figure is generated
into a temporary folder and swept (every N-th push of the grid; --margin
adds the ERP +-0.01 passes); one line of vital signs is printed per
candidate, in the order given. Screen on a coarse stride, then confirm the
best on the full grid with the margin:

    tools/figuregen/screen.py --stride 13 @candidates.txt
    tools/figuregen/screen.py --stride 1 --margin '{"Gravity": 9}'
"""

import json
import os
import re
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import search

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(sim, stride, margin, overrides, folder, index):
    output = search.sweep_output(sim, stride, margin, overrides, folder, str(index))
    return [l for l in output.splitlines() if l.startswith("#")]


def vitals(summary):
    text = "\n".join(summary)
    def grab(pattern, default="?"):
        m = re.search(pattern, text)
        return m.group(1) if m else default
    return "down=%s%% all=%s%% power=%s drift=%s margin=%s speed=%s std=%s/%s best/med=%s over=%s %s" % (
        grab(r"down the flight=([\d.]+)%"), grab(r"all falls=([\d.]+)%"),
        grab(r"power ratio .*=([\d.inf]+)"), grab(r"# nonFinite=\d+ maxSpeed=[\d.]+ maxJointDrift=([\d.]+)"),
        grab(r"ERP \+-0.01: nonFinite=\d+ maxSpeed=[\d.]+ maxJointDrift=([\d.]+)", "-"),
        grab(r"# nonFinite=\d+ maxSpeed=([\d.]+)"),
        grab(r"standard push: score=(\d+)"), grab(r"standard push: score=\d+ groundContactTime=(\d+)"),
        grab(r"best/median=([\d.]+)"), grab(r"over 0.1 in (\d+) falls"),
        grab(r"checks=(\w+)"))


def main(argv):
    sim = os.path.join(ROOT, "build", "bin", "vortenhalsko-sim")
    stride, margin, jobs, candidates = 13, False, 2, []
    while argv:
        arg = argv.pop(0)
        if arg == "--sim":
            sim = argv.pop(0)
        elif arg == "--stride":
            stride = int(argv.pop(0))
        elif arg == "--margin":
            margin = True
        elif arg == "-j":
            jobs = int(argv.pop(0))
        elif arg.startswith("@"):
            for line in open(arg[1:]):
                line = line.strip()
                if line and not line.startswith("#"):
                    candidates.append(json.loads(line))
        else:
            candidates.append(json.loads(arg))
    if not candidates:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(run, sim, stride, margin, c, folder, i) for i, c in enumerate(candidates)]
        for c, f in zip(candidates, futures):
            summary = f.result()
            print(vitals(summary), json.dumps(c, sort_keys=True), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
