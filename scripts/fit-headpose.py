#!/usr/bin/env python3
"""Refits the profile yaw mapping of platform/vision/head_pose.cpp.

Reads the per-photo table that `zentro_bench headpose <folder> --dump FILE`
writes and prints the mapping's weights (least absolute deviations over the
found faces of people 1-7 with |pan| >= 30, tilt +-90 left out) and the yaw
MAE per |pan| bin that they give on people 1-7 and on 8-15 (held out), for
the blend of 20..35 degrees the code uses. The dump's features are the
ones profileFeatures computes, so the weights can be pasted as they are.

    scripts/fit-headpose.py FILE
"""
import csv
import statistics
import sys

BLEND_FROM, BLEND_TO = 20.0, 35.0
FEATURES = 7


def solve(a, b):
    n = len(a)
    m = [a[i][:] + [b[i]] for i in range(n)]
    for i in range(n):
        p = max(range(i, n), key=lambda k: abs(m[k][i]))
        m[i], m[p] = m[p], m[i]
        for k in range(n):
            if k != i:
                f = m[k][i] / m[i][i]
                for j in range(i, n + 1):
                    m[k][j] -= f * m[i][j]
    return [m[i][n] / m[i][i] for i in range(n)]


def row(r):
    return [1.0] + [r["f%d" % i] for i in range(FEATURES)]


def fit_lad(train, iterations=40):
    """Least absolute deviations by iteratively reweighted least squares."""
    xs = [row(r) for r in train]
    ys = [abs(r["pan"]) for r in train]
    k = len(xs[0])
    weights = [1.0] * len(xs)
    w = None
    for _ in range(iterations):
        a = [[sum(q * x[i] * x[j] for x, q in zip(xs, weights)) + (1e-6 if i == j else 0) for j in range(k)]
             for i in range(k)]
        b = [sum(q * x[i] * y for x, y, q in zip(xs, ys, weights)) for i in range(k)]
        w = solve(a, b)
        weights = [1 / max(abs(sum(c * v for c, v in zip(w, x)) - y), 0.5) for x, y in zip(xs, ys)]
    return w


def mapped_yaw(w, r):
    fitted = r["f0"]
    mapped = min(max(sum(c * v for c, v in zip(w, row(r))), fitted), 90)
    t = min(max((fitted - BLEND_FROM) / (BLEND_TO - BLEND_FROM), 0), 1)
    return (1 - t) * fitted + t * mapped


def main():
    rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
    for r in rows:
        for key in r:
            r[key] = float(r[key])
    rows = [r for r in rows if r["found"] and abs(r["tilt"]) != 90]
    train = [r for r in rows if r["person"] <= 7 and abs(r["pan"]) >= 30]
    w = fit_lad(train)
    print("weights:", ", ".join("%.4f" % c for c in w))
    for label, chosen in (("people 1-7", lambda r: r["person"] <= 7), ("people 8-15", lambda r: r["person"] >= 8)):
        figures = []
        for pan in range(0, 91, 15):
            errors = [abs(mapped_yaw(w, r) - abs(r["pan"])) for r in rows if abs(r["pan"]) == pan and chosen(r)]
            figures.append("%d: %.1f" % (pan, statistics.mean(errors)))
        print("yaw MAE,", label + ":", "  ".join(figures))


if __name__ == "__main__":
    main()
