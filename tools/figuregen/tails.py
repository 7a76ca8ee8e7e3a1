#!/usr/bin/env python3
"""Screens candidates on a stride of the sweep and logs the tail of the joint gaps.

    tools/figuregen/tails.py [--sim PATH] [--margin] STRIDE LOG CANDIDATE...

A candidate is a JSON object as for search.py (figuregen parameters plus
"spin_threshold" and "spin_damping" for the simulator). Each is swept on every
STRIDE-th push (with the ERP +-0.01 passes when --margin is given) and one JSON
line is appended to LOG: the vital signs, and from the per-fall CSV the number
of falls whose widest joint gap reached 0.1, its 90th and 99th percentile and
maximum, the falls over 40,000, the median ground contact time (ms) and the
falls that scored 0; o8 and o7 count the falls whose gap reached 0.08 and
0.07, a tail a stride sample holds enough of to compare neighbours by. The maximum over a stride is one draw from a chaotic
fall; the percentiles move less from one candidate to its neighbour, which is
what a screen needs.
"""

import json
import os
import statistics
import sys
import tempfile

import search

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main(argv):
    sim = os.path.join(ROOT, "build", "bin", "vortenhalsko-sim")
    margin = False
    while argv and argv[0].startswith("--"):
        arg = argv.pop(0)
        if arg == "--sim":
            sim = argv.pop(0)
        elif arg == "--margin":
            margin = True
        else:
            sys.exit(__doc__)
    if len(argv) < 3:
        sys.exit(__doc__)
    stride, log = int(argv[0]), argv[1]
    with tempfile.TemporaryDirectory() as folder:
        for candidate in argv[2:]:
            params = json.loads(candidate)
            try:
                out = search.sweep_output(sim, stride, margin, params, folder)
            except ValueError as refusal:
                print(json.dumps(dict(params=params, error=str(refusal))), flush=True)
                continue
            rows = [l.split(",") for l in out.splitlines() if l and not l.startswith(("#", "part,"))]
            gaps = sorted(float(r[9]) for r in rows)
            n = len(gaps)
            vitals = search.summary_numbers([l for l in out.splitlines() if l.startswith("#")])
            reached = [int(r[6]) for r in rows if int(r[6])]
            entry = dict(params=params, stride=stride, n=n, over=sum(g >= 0.1 for g in gaps),
                         o8=sum(g >= 0.08 for g in gaps), o7=sum(g >= 0.07 for g in gaps),
                         p99=gaps[int(0.99 * (n - 1))], p90=gaps[int(0.9 * (n - 1))], maxd=gaps[-1],
                         down=vitals["down"], all=vitals["all"], ratio=vitals["ratio"], std=vitals["std_score"],
                         stdg=vitals["std_ground"], max=vitals["max"], median=vitals["median"],
                         bm=vitals["best_median"], a40=sum(int(r[4]) > 40000 for r in rows),
                         gmed=statistics.median(reached) if reached else 0,
                         zero=sum(int(r[4]) == 0 for r in rows), mdrift=vitals["margin_drift"],
                         checks=vitals["checks"], own=vitals["own_height_s"], ground_s=vitals["ground_s"],
                         above40000=vitals["above40000"], no_damage=vitals["no_damage"])
            with open(log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            print(json.dumps(entry), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
