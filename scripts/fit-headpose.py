#!/usr/bin/env python3
"""Refits the profile yaw mapping of platform/vision/head_pose.cpp.

Reads the per-photo table that `zentro_bench headpose <folder> --dump FILE`
writes and prints the mapping's weights (least absolute deviations over the
found faces of people 1-7 with |pan| >= 30, tilt +-90 left out) and the yaw
MAE per |pan| bin that they give on people 1-7 and on 8-15 (held out), for
the blend of 20..35 degrees the code uses. The dump's features are the
ones profileFeatures computes, so the weights can be pasted as they are.
With --compare it prints instead the MAE per bin of the other rules tried
(bench/calibration/figures-headpose.md), all fitted on people 1-7. With
--near it prints what the measures tell apart between neighbouring bins
(how much of a bin's spread the mesh and the detector share, how well they
part two bins at one fitted yaw) and the near-bin rules tried after, each
fitted and chosen on people 1-8 and reported on 9-15 and all.

    scripts/fit-headpose.py FILE [--compare | --near]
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


def fit_lad(train, iterations=40, tau=0.5, weight=lambda r: 1.0, features=row, target=lambda r: abs(r["pan"])):
    """Least absolute deviations (or the tau quantile, each row weighted) by
    iteratively reweighted least squares; one iteration is least squares."""
    xs = [features(r) for r in train]
    ys = [target(r) for r in train]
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


def correlation(a, b):
    ma, mb = statistics.mean(a), statistics.mean(b)
    num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    return num / (sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b)) ** 0.5


def spread(rows):
    """Per bin: the share of the fitted yaw's variance that the person and the
    side of the turn explain, and how the fitted yaw (mesh) moves with the far/near
    eye width (mesh) and the detector's eye span (another network) inside the bin."""
    for pan in range(15, 91, 15):
        chosen = [r for r in rows if abs(r["pan"]) == pan]
        total = statistics.pvariance([r["f0"] for r in chosen])
        groups = {}
        for r in chosen:
            groups.setdefault((r["person"], r["pan"]), []).append(r["f0"])
        within = statistics.mean(statistics.pvariance(v) for v in groups.values())
        print("|pan| %2d: fitted yaw sd %.1f, %.0f%% of its variance by person and side; within the bin it "
              "correlates %.2f with far/near eye width, %.2f with the detector's eye span"
              % (pan, total ** 0.5, 100 * (1 - within / total), correlation([r["f0"] for r in chosen],
                                                                          [r["f1"] for r in chosen]),
                 correlation([r["f0"] for r in chosen], [r["f3"] for r in chosen])))


def wide(r):
    """All the measures: the fitted yaw, the mesh's and detector's spans and
    offsets, and the orthographic fit's |yaw|."""
    return [1.0] + [r["f%d" % i] for i in range(6)] + [abs(r["proj_yaw"])]


def parting(rows):
    """Inside a slice of fitted yaw holding two neighbouring bins: the share of
    the held-out faces put in the right bin by a least-squares line of the
    fitted yaw alone and of all the measures (fitted on people 1-8)."""
    for low, high, near, far in ((20, 28, 15, 30), (28, 40, 30, 45), (40, 52, 45, 60), (50, 62, 75, 90)):
        inside = lambda r: low <= r["f0"] < high and abs(r["pan"]) in (near, far)
        train = [r for r in rows if r["person"] <= 8 and inside(r)]
        test = [r for r in rows if r["person"] >= 9 and inside(r)]
        label = lambda r: 1.0 if abs(r["pan"]) == far else 0.0
        shares = []
        for features in (lambda r: [1.0, r["f0"]], wide):
            w = fit_lad(train, iterations=1, features=features, target=label)
            shares.append(statistics.mean((sum(c * v for c, v in zip(w, features(r))) > 0.5) == (label(r) == 1)
                                          for r in test))
        most = max(statistics.mean(label(r) for r in test), 1 - statistics.mean(label(r) for r in test))
        print("fitted yaw %d..%d, |pan| %d against %d: %d held-out faces, larger bin %.2f, fitted yaw %.2f, "
              "all measures %.2f" % (low, high, near, far, len(test), most, *shares))


def polyline_search(rows, w):
    """A monotone polyline of the fitted yaw from 10 degrees on, blended into
    the mapping, its knots and blend ends searched on people 1-8 so that no bin
    reads worse than the rigid fit there (the profile bins than the code)."""
    fit_set = [r for r in rows if r["person"] <= 8]
    limit = mae_by_bin(fit_set, lambda r: r["f0"], lambda r: True)[:5] + \
        mae_by_bin(fit_set, lambda r: mapped_yaw(w, r), lambda r: True)[5:]
    xs = [10.0 + 4 * i for i in range(11)]

    def rule(p):
        ys = [xs[0]] + p[:10]

        def yaw(r):
            x = r["f0"]
            if x < xs[0]:
                return x
            if x >= xs[-1]:
                line = ys[-1] + x - xs[-1]
            else:
                i = int((x - xs[0]) // 4)
                line = ys[i] + (ys[i + 1] - ys[i]) * (x - xs[i]) / 4
            return (1 - ramp(x, p[10], p[11])) * line + ramp(x, p[10], p[11]) * mapping(w, r)
        return yaw

    def cost(p):
        ys = [xs[0]] + p[:10]
        if any(b < a for a, b in zip(ys, ys[1:])) or p[11] <= p[10] + 1:
            return 1e9
        f = mae_by_bin(fit_set, rule(p), lambda r: True)
        return 20 * sum(max(0.0, v - t) for v, t in zip(f, limit)) + 0.1 * sum(f)

    p = xs[1:] + [20.0, 35.0]
    best = cost(p)
    for step in (2, 1, 0.5, 0.25):
        better = True
        while better:
            better = False
            for i in range(len(p)):
                for d in (step, -step):
                    q = p[:]
                    q[i] += d
                    c = cost(q)
                    if c < best - 1e-9:
                        best, p, better = c, q, True
    return rule(p)


def nearest_median(rows, k=24):
    """The median |pan| of the k faces of people 1-8 nearest in the measures
    (each person's own faces left out): what the measures hold at best."""
    keys = ["f%d" % i for i in range(6)]
    sd = {key: statistics.pstdev([r[key] for r in rows]) for key in keys}
    known = [(r["person"], [r[key] / sd[key] for key in keys], abs(r["pan"])) for r in rows if r["person"] <= 8]
    guess = {}
    for r in rows:
        v = [r[key] / sd[key] for key in keys]
        near = sorted((sum((a - b) ** 2 for a, b in zip(v, q)), pan) for person, q, pan in known
                      if person != r["person"])[:k]
        pans = sorted(pan for _, pan in near)
        guess[id(r)] = (pans[k // 2 - 1] + pans[k // 2]) / 2
    return lambda r: guess[id(r)]


def near(rows, w):
    spread(rows)
    parting(rows)
    fit_set = [r for r in rows if r["person"] <= 8]
    refit = fit_lad([r for r in fit_set if abs(r["pan"]) >= 30])
    middle = fit_lad([r for r in fit_set if 15 <= abs(r["pan"]) <= 45], tau=0.4, features=wide)
    high = fit_lad([r for r in fit_set if abs(r["pan"]) >= 60], features=wide)

    def three(r):
        m = max(sum(c * v for c, v in zip(middle, wide(r))), r["f0"])
        h = min(max(sum(c * v for c, v in zip(high, wide(r))), r["f0"]), 90)
        y = (1 - ramp(m, 36, 40)) * r["f0"] + ramp(m, 36, 40) * m
        return (1 - ramp(r["f0"], 45, 50)) * y + ramp(r["f0"], 45, 50) * h

    rules = [
        ("rigid fit alone", lambda r: r["f0"]),
        ("the code (weights of people 1-7)", lambda r: mapped_yaw(w, r)),
        ("the mapping refitted on people 1-8", lambda r: mapped_yaw(refit, r)),
        ("rigid, a middle map (|pan| 15-45) from 36..40, a high one from 45..50", three),
        ("monotone polyline of the fitted yaw from 10, then the mapping", polyline_search(rows, w)),
        ("median |pan| of the 24 nearest faces (measures f0-f5)", nearest_median(rows)),
    ]
    for label, rule in rules:
        kept = rule if label.startswith("monotone") else (lambda r, rule=rule: r["f0"] if r["f0"] < BLEND_FROM
                                                          else rule(r))
        line = ["/".join("%.1f" % v for v in mae_by_bin(rows, kept, chosen))
                for chosen in (lambda r: True, lambda r: r["person"] <= 8, lambda r: r["person"] >= 9)]
        print("%-70s all %s | 1-8 %s | 9-15 %s" % (label, *line))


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
    if "--near" in sys.argv[2:]:
        near(rows, w)
        return
    print("weights:", ", ".join("%.4f" % c for c in w))
    for label, chosen in (("people 1-7", lambda r: r["person"] <= 7), ("people 8-15", lambda r: r["person"] >= 8)):
        figures = mae_by_bin(rows, lambda r: mapped_yaw(w, r), chosen)
        print("yaw MAE,", label + ":", "  ".join("%d: %.1f" % (pan, v) for pan, v in zip(range(0, 91, 15), figures)))


if __name__ == "__main__":
    main()
