#!/usr/bin/python3
"""Prints, for every LBP kind 0..104, its radius and the (dy, dx) of its eight
neighbours, one kind per line: "kind R dy0 dx0 ... dy7 dx7".

Written straight from the neighbourhood geometry: a = nearest(R (sqrt 2 - 1)),
c = nearest(R / sqrt 2), d = R, R/2 or c, s = R/4."""
import math

# radius -> shapes in value order
ORDER = {1: ["SQUARE"], 2: ["SQUARE", "DIAMOND", "OCTAGON"], 3: ["SQUARE", "CIRCULAR", "OCTAGON"]}
kinds = []
for r in range(1, 25):
    shapes = ORDER.get(r)
    if shapes is None:
        shapes = ["SQUARE", "OCTAGON"] + (["DIAMOND"] if r % 2 == 0 else []) + ["CIRCULAR"]
        if r % 4 == 0:
            shapes += ["LINEAR_000", "LINEAR_045", "LINEAR_090", "LINEAR_135"]
    kinds += [(r, s) for s in shapes]
assert len(kinds) == 105

def nearest(v):
    return int(math.floor(v + 0.5))

for kind, (r, shape) in enumerate(kinds):
    a = nearest(r * (math.sqrt(2) - 1))
    c = nearest(r / math.sqrt(2))
    if shape in ("SQUARE", "DIAMOND", "CIRCULAR"):
        d = {"SQUARE": r, "DIAMOND": r // 2, "CIRCULAR": c}[shape]
        pts = [(-r, 0), (-d, d), (0, r), (d, d), (r, 0), (d, -d), (0, -r), (-d, -d)]
    elif shape == "OCTAGON":
        pts = [(-r, a), (-a, r), (a, r), (r, a), (r, -a), (a, -r), (-a, -r), (-r, -a)]
    else:
        s = r // 4
        t = [4 * s, 3 * s, 2 * s, s, -s, -2 * s, -3 * s, -4 * s]
        pts = {"LINEAR_000": [(0, v) for v in t], "LINEAR_045": [(-v, v) for v in t],
               "LINEAR_090": [(v, 0) for v in t], "LINEAR_135": [(v, v) for v in t]}[shape]
    print(kind, r, " ".join("%d %d" % p for p in pts))
