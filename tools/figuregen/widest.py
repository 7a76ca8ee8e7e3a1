#!/usr/bin/env python3
"""Traces the falls of a candidate whose joints opened widest.

    tools/figuregen/widest.py [--sim PATH] STRIDE CANDIDATE [N]

Sweeps the candidate (JSON as for search.py) on every STRIDE-th push without
the ERP passes, then runs the N falls with the widest joint gap again with
--trace and prints, for each, the steps at which a joint stood open 0.07 or
more: step, joint, gap and the relative spin of the joint's two bodies (rad/s).
A gap that builds over a few steps at a low relative spin is a joint pulled
apart by force (a limb caught or squeezed); one in a single step at a high
spin is a part turning too far within one step; steps 1-3 are the push.
"""

import json
import math
import os
import re
import subprocess
import sys
import tempfile

import search
from crosscheck import PARTS

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def grid():
    """The sweep's pushes in the simulator's order (sweepPushes)."""
    return [(part, h * math.pi / 4, pitch, power) for part in range(13) for h in range(8)
            for pitch in (-0.5, 0, 0.5) for power in (0, 0.5, 1)]


def main(argv):
    sim = os.path.join(ROOT, "build", "bin", "vortenhalsko-sim")
    if argv[:1] == ["--sim"]:
        sim = argv[1]
        argv = argv[2:]
    if len(argv) < 2:
        sys.exit(__doc__)
    stride, params = int(argv[0]), json.loads(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 6
    with tempfile.TemporaryDirectory() as folder:
        out = search.sweep_output(sim, stride, False, params, folder)
        rows = [l.split(",") for l in out.splitlines() if l and not l.startswith(("#", "part,"))]
        pushes = grid()
        options = []
        if "spin_threshold" in params:
            options += ["--spin-threshold", str(params["spin_threshold"])]
        if "spin_damping" in params:
            options += ["--spin-damping", str(params["spin_damping"])]
        model = os.path.join(folder, "figure.jm")
        for i in sorted(range(len(rows)), key=lambda i: -float(rows[i][9]))[:count]:
            part, heading, pitch, power = pushes[i * stride]
            trace = subprocess.run([sim, "--model", model, "--part", PARTS[part], "--heading", repr(heading),
                                    "--pitch", repr(pitch), "--power", repr(power), "--trace"] + options,
                                   stdout=subprocess.PIPE, text=True).stdout
            events = []
            for line in trace.splitlines():
                m = re.match(r"trace (\d+) clock=\d+ damage=\d+ drift=([\d.]+)\((\w+)\) spin=([\d.]+)", line)
                if m and float(m.group(2)) >= 0.07:
                    step, gap, joint, spin = m.groups()
                    events.append("%s:%s:%s:w%s" % (step, joint, gap, spin))
            print(rows[i][9], PARTS[part], "%.4f" % heading, pitch, power, " ".join(events[:8]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
