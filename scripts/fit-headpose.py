#!/usr/bin/env python3
"""Refits the profile yaw mapping of platform/vision/head_pose.cpp.

Reads the per-photo table that `zentro_bench headpose <folder> --dump FILE`
writes and prints the mapping's weights (least absolute deviations over the
found faces of people 1-7 with |pan| >= 30, tilt +-90 left out) and the yaw
MAE per |pan| bin that they give on people 1-7 and on 8-15 (held out), for
the blend of 20..35 degrees the code uses. The dump's features are the
ones profileFeatures computes, so the weights can be pasted as they are.
With --compare it prints instead the MAE per bin of the other rules tried
(bench/calibration/figures-headpose.md), all fitted on people 1-7.

    scripts/fit-headpose.py FILE [--compare]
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


def fit_lad(train, iterations=40, tau=0.5, weight=lambda r: 1.0):
    """Least absolute deviations (or the tau quantile, each row weighted) by
    iteratively reweighted least squares."""
    xs = [row(r) for r in train]
    ys = [abs(r["pan"]) for r in train]
    prior = [weight(r) for r in train]
    k = len(xs[0])
    weights = prior[:]
    w = None
    for _ in range(iterations):
        a = [[sum(q * x[i] * x[j] for x, q in zip(xs, weights)) + (1e-6 if i == j else 0) for j in range(k)]
             for i in range(k)]
        b = [sum(q * x[i] * y for x, y, q in zip(xs, ys, weights)) for i in range(k)]
        w = solve(a, b)
        weights = []
        for x, y, p in zip(xs, ys, prior):
            residual = y - sum(c * v for c, v in zip(w, x))
            weights.append(p * 2 * (tau if residual > 0 else 1 - tau) / max(abs(residual), 0.5))
    return w


def ramp(x, start, end):
    return min(max((x - start) / (end - start), 0), 1)


def mapping(w, r):
    """The linear mapping, no less than the fitted yaw, at most 90."""
    return min(max(sum(c * v for c, v in zip(w, row(r))), r["f0"]), 90)


def mapped_yaw(w, r, blend_from=BLEND_FROM, blend_to=BLEND_TO):
    t = ramp(r["f0"], blend_from, blend_to)
    return (1 - t) * r["f0"] + t * mapping(w, r)


def mae_by_bin(rows, yaw, chosen):
    """As the bench scores it: the read yaw on the fitted yaw's side against -pan."""
    figures = []
    for pan in range(0, 91, 15):
        errors = [abs((1 if r["fit_yaw"] >= 0 else -1) * yaw(r) + r["pan"]) for r in rows
                  if abs(r["pan"]) == pan and chosen(r)]
        figures.append(statistics.mean(errors))
    return figures


def piecewise(x, knots):
    """The fitted yaw through a monotone polyline from (20, 20); straight on past its ends."""
    if x <= knots[0][0]:
        return x
    for (x0, y0), (x1, y1) in zip(knots, knots[1:]):
        if x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    (x0, y0), (x1, y1) = knots[-2], knots[-1]
    return y1 + (x - x1) * (y1 - y0) / (x1 - x0)


def compare(rows, w):
    """The other rules tried, each keeping the fitted yaw under 20 degrees."""
    def kept(rule):
        return lambda r: r["f0"] if r["f0"] < BLEND_FROM else rule(r)

    def evidence(key, start, end):
        def rule(r):
            t = ramp(r["f0"], BLEND_FROM, BLEND_TO) * ramp(r[key], start, end)
            return (1 - t) * r["f0"] + t * mapping(w, r)
        return rule

    def by_mapped(start, end):
        def rule(r):
            t = ramp(mapping(w, r), start, end)
            return (1 - t) * r["f0"] + t * mapping(w, r)
        return rule

    people = lambda r: r["person"] <= 7
    wide = [r for r in rows if people(r) and abs(r["pan"]) >= 15 and r["f0"] >= BLEND_FROM]
    far = [r for r in rows if people(r) and abs(r["pan"]) >= 30]
    under = [r for r in far if abs(r["pan"]) > r["f0"]]
    bins_weighted = fit_lad(wide, weight=lambda r: {15: 2.0, 30: 4.0}.get(abs(r["pan"]), 1.0))
    quantile = fit_lad(far, tau=0.4)
    near = fit_lad(wide, tau=0.4)
    under_fit = fit_lad(under)
    knots = [(20, 20), (25, 28), (30, 30), (35, 37), (40, 49)]

    def corrected(r):
        t = ramp(r["f0"], 30, 45)
        return (1 - t) * piecewise(r["f0"], knots) + t * mapping(w, r)

    def two_mappings(r):
        u = ramp(r["f0"], 40, 50)
        t = ramp(r["f0"], BLEND_FROM, BLEND_TO)
        return (1 - t) * r["f0"] + t * ((1 - u) * mapping(near, r) + u * mapping(under_fit, r))

    rules = [
        ("rigid fit alone", lambda r: r["f0"]),
        ("the mapping, blend by fitted yaw 20..35 (the code)", lambda r: mapped_yaw(w, r)),
        ("blend by fitted yaw 30..45", lambda r: mapped_yaw(w, r, 30, 45)),
        ("blend by the mapped yaw 35..50", by_mapped(35, 50)),
        ("blend by the mapped yaw 45..55", by_mapped(45, 55)),
        ("blend by far/near eye width 0.75..0.45", evidence("f1", 0.75, 0.45)),
        ("blend by far/near eye width 0.65..0.45", evidence("f1", 0.65, 0.45)),
        ("blend by far/near eye width 0.85..0.75", evidence("f1", 0.85, 0.75)),
        ("blend by detector eye span 0.37..0.27", evidence("f3", 0.37, 0.27)),
        ("blend by detector eye span 0.40..0.33", evidence("f3", 0.40, 0.33)),
        ("fit |pan| >= 15, bins 15/30 weighted 2/4", lambda r: mapped_yaw(bins_weighted, r)),
        ("fit |pan| >= 30, quantile 0.4", lambda r: mapped_yaw(quantile, r)),
        ("fit on the faces the rigid fit under-reads", lambda r: mapped_yaw(under_fit, r)),
        ("monotone correction below 45, mapping 30..45", corrected),
        ("near fit (quantile 0.4) to under-read fit, 40..50", two_mappings),
    ]
    for label, rule in rules:
        line = []
        for chosen in (lambda r: True, people, lambda r: r["person"] >= 8):
            line.append("/".join("%.1f" % v for v in mae_by_bin(rows, kept(rule), chosen)))
        print("%-52s all %s | 1-7 %s | 8-15 %s" % (label, *line))


def main():
    rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
    for r in rows:
        for key in r:
            r[key] = float(r[key])
    rows = [r for r in rows if r["found"] and abs(r["tilt"]) != 90]
    train = [r for r in rows if r["person"] <= 7 and abs(r["pan"]) >= 30]
    w = fit_lad(train)
    if "--compare" in sys.argv[2:]:
        compare(rows, w)
        return
    print("weights:", ", ".join("%.4f" % c for c in w))
    for label, chosen in (("people 1-7", lambda r: r["person"] <= 7), ("people 8-15", lambda r: r["person"] >= 8)):
        figures = mae_by_bin(rows, lambda r: mapped_yaw(w, r), chosen)
        print("yaw MAE,", label + ":", "  ".join("%d: %.1f" % (pan, v) for pan, v in zip(range(0, 91, 15), figures)))


if __name__ == "__main__":
    main()
