#!/usr/bin/env python3
"""Writes the three benchmark flow files (fixed seed, so they never change)."""
import random

rng = random.Random(20261222)


def node(x, y):
    return "%x" % ((x << 16) | y)


def rates():
    pd = rng.uniform(0.05, 0.3)
    return "%.3f %.3f %.3f %.3f %.3f %.2f" % (
        pd, rng.uniform(0.05, 0.2), rng.uniform(0.05, 0.2), rng.uniform(0.05, 0.2),
        rng.uniform(0.02, 0.1), rng.uniform(0.2, 1.0))


def write(name, flows):
    with open(name, "w") as f:
        f.write("%d\n" % len(flows))
        for sender, w, m, legs in flows:
            f.write("%s %d %d %d\n" % (sender, w, m, len(legs)))
            for leg in legs:
                f.write("  %s %s\n" % (leg, rates()))


# (1) heavy: 100 flows corner to corner, 38 hops each, 25 per diagonal direction.
corners = [((0, 0), (19, 19)), ((19, 19), (0, 0)), ((0, 19), (19, 0)), ((19, 0), (0, 19))]
heavy = []
for i in range(100):
    (sx, sy), (dx, dy) = corners[i % 4]
    w = rng.choice([4, 8, 16])
    heavy.append((node(sx, sy), w, w // 2, [node(dx, dy)]))
write("heavy.in", heavy)

# (2) mixed: 100 flows of 5 to 38 hops between random nodes.
mixed = []
while len(mixed) < 100:
    sx, sy, dx, dy = (rng.randrange(20) for _ in range(4))
    hops = abs(dx - sx) + abs(dy - sy)
    if 5 <= hops <= 38:
        w = rng.choice([4, 8, 16])
        mixed.append((node(sx, sy), w, rng.randrange(w + 1), [node(dx, dy)]))
write("mixed.in", mixed)

# (3) many runs: 10 flows of about 10 hops.
many = []
while len(many) < 10:
    sx, sy, dx, dy = (rng.randrange(20) for _ in range(4))
    if 9 <= abs(dx - sx) + abs(dy - sy) <= 11:
        many.append((node(sx, sy), 8, 4, [node(dx, dy)]))
write("many_runs.in", many)

# Parts of heavy for the literal model, which needs minutes for the whole: its first 4 flows, and
# its first flow alone (for 9999 iterations and acknowledgement attempts). Copied from heavy.in,
# so that the random sequence above stays as it was.
with open("heavy.in") as f:
    lines = f.read().splitlines()
for name, count in (("heavy_subset.in", 4), ("heavy_single.in", 1)):
    with open(name, "w") as f:
        f.write("%d\n" % count + "\n".join(lines[1:1 + 2 * count]) + "\n")
