"""The soft mode of bench/techniques.py.

--soft predicts the test rows of every row of the single-setting sweep
(the five bundled sets) with soft routing after the fit
(set_soft_predict_bandwidth) at bandwidths 0, 0.01 and 0.5. Soft routing
at 0.01 of a feature's mean bin width is hard routing but for rows within
a few hundredths of a bin of a threshold, so a test metric more than 5%
off the hard one is flagged. At 0.5 the ratio soft/hard of a technique is
held against plain's on the same set and flagged above 1.3x it: soft
routing at that width moves every model, but a technique whose terms the
soft evaluator drops or mis-routes moves far more. The test rows are moved
off the bin edges first (see off_ties), the same rows for all three.

A flag whose technique names a mechanism of SOFT_EXPLAINED is re-checked
with that mechanism relaxed and listed apart, with the reason, only when the
relaxation brings the row within the flag's bar.

Run through bench/techniques.py --soft (see its usage).
"""
import time

import numpy as np

from technique_catalogue import (QUICK_ROUNDS, ROUNDS, SETTINGS, attempt, jobs_for, model_for, num, pick_tasks,
                                 resolve, run_pool)
from technique_data import TASKS, classes, data, metric

SOFT_NEAR, SOFT_WIDE, SOFT_TINY = 0.01, 0.5, 1e-9
NEAR_TOLERANCE, WIDE_OVER_PLAIN = 0.05, 1.3
# Mechanisms that move a technique's soft prediction by design: setting ->
# [(reason, the flags it answers, comma-separated: "near" at 0.01, "wide" at
# 0.5, the relaxation)]. The mode re-checks each on every run and lists a
# flag as explained only when the relaxation brings the row within the
# flag's bar. "rows_hard" scores the row's own soft predictions with the
# rows of one kind taken at their hard prediction: "tied", the rows whose
# soft prediction at a vanishing width (1e-9) departs from every hard one,
# which only a value exactly on a split's edge does (each leaf gives its
# whole output); "unknown", the rows whose soft prediction at that width is
# the hard raw walk's (predict_with_tree_mask with every tree) but not
# predict's. Other settings refit the row with them. "margin_scale" is a
# stand-in that reproduces a mechanism on the plain model: plain's margins,
# hard and soft, scaled by the row's median true-class gap over plain's; the
# row is then held against the stand-in's ratio instead of plain's.
SOFT_EXPLAINED = {
    "jit_ltso_enabled": [("a gated or hinged virtual feature is exactly 0 on every row its gate closes, and 0 is "
                          "its first bin edge: the natural split there gives those rows half of each side at any "
                          "width (cancer: one gated column, two thirds of the test rows on its edge)", "near,wide",
                          dict(rows_hard="tied"))],
    "auto_cat_interactions": [("a pair of codes never seen together is an unknown category of the hashed pair "
                               "column: predict's hard route bins it as missing and sends it to the missing side, "
                               "while the soft walk blends it over the children by their training rows at any "
                               "width, as the raw walks (predict_with_tree_mask, predict_pruned) do", "near,wide",
                               dict(rows_hard="unknown"))],
    "label_smooth": [("smoothed labels hold the margins small (median true-class gap 3.8 against plain's 6.3 on "
                      "digits), where the log loss is steep: the same blur costs it more; the error rate rises "
                      "less than plain's", "wide", dict(label_smooth=0.01)),
                     ("smoothed labels hold the margins small, where the log loss is steep", "wide",
                      dict(margin_scale=True))],
    "multiclass_pair_sequence": [("one pair tree a round: smaller margins than plain's (median true-class gap "
                                  "5.3 against 6.3 on digits), where the log loss is steep", "wide",
                                  dict(margin_scale=True))],
}


def off_ties(xtr, xte, categorical):
    """The test rows moved down by a tenth of each numeric column's smallest
    gap between training values. Bin edges are training values and the soft
    evaluator gives a row on an edge half its weight either side at any
    bandwidth, where hard routing sends it left; on columns of a few values
    (digits, iris) most rows sit on an edge. Moved below it, a row keeps its
    hard route and leaves the tie."""
    out = xte.copy()
    for f in range(xtr.shape[1]):
        if f < len(categorical) and categorical[f]:
            continue  # a code moved down would truncate to another category
        gaps = np.diff(np.unique(xtr[:, f][np.isfinite(xtr[:, f])]))
        if len(gaps):
            out[:, f] -= 0.1 * gaps.min()
    return out


def _margins(model, x, k):
    return np.asarray(model.predict(x)).reshape(len(x), k)


def true_class_gap(task, y, margins):
    """The median margin of the true class over the best other (multiclass),
    or of the true label's side (binary, the margin signed by the label):
    how far the hard predictions sit from the steep part of the log loss."""
    if task == "binary":
        return float(np.median(np.where(y > 0.5, 1.0, -1.0) * margins[:, 0]))
    rows, truth = np.arange(len(y)), y.astype(int)
    others = margins.copy()
    others[rows, truth] = -np.inf
    return float(np.median(margins[rows, truth] - others.max(1)))


def _soft_fit(name, label, task, cat, rounds, relax=None):
    """The test metrics of one fit predicted hard and soft at the two
    bandwidths, with what the explanations need: the tied and unknown rows
    (see SOFT_EXPLAINED) and the soft metrics with each kind taken hard,
    and the hard predictions' true-class gap. `relax` overrides settings."""
    (xtr, ytr), (xev, yev), (xte, yte) = data(name, cat)
    settings = dict(resolve(SETTINGS[label], name, cat), **(relax or {}))
    model, kw = model_for(name, task, cat, settings, xtr.shape[1])
    model.fit(xtr, ytr, rounds, eval_x=xev, eval_y=yev)
    xte = off_ties(xtr, xte, kw.get("cat_features", []))
    k = classes(task, ytr)
    preds = {}
    for bw in (0.0, SOFT_TINY, SOFT_NEAR, SOFT_WIDE):
        model.set_soft_predict_bandwidth(bw)
        preds[bw] = _margins(model, xte, k)
    model.set_soft_predict_bandwidth(0.0)
    raw = np.asarray(model.predict_with_tree_mask(xte, [True] * model.n_trees())).reshape(len(xte), k)

    def apart(a, b):
        return np.abs(a - b).max(1) > 1e-9
    hard, tiny = preds[0.0], preds[SOFT_TINY]
    # The soft walk at a vanishing width is the hard raw walk but for rows on
    # an edge; where it gives the raw walk's answer and predict's bins do
    # not, the row holds an unknown category.
    unknown = apart(tiny, hard) & ~apart(tiny, raw)
    tied = apart(tiny, hard) & ~unknown

    def score(p):
        return metric(task, yte, p.ravel(), k)
    return dict(hard=score(hard), near=score(preds[SOFT_NEAR]), wide=score(preds[SOFT_WIDE]),
                tied=int(tied.sum()), unknown=int(unknown.sum()),
                **{f"{bw}_{kind}_hard": score(np.where(rows[:, None], hard, preds[width]))
                   for bw, width in (("near", SOFT_NEAR), ("wide", SOFT_WIDE))
                   for kind, rows in (("tied", tied), ("unknown", unknown))},
                gap=true_class_gap(task, yte, hard) if task in ("binary", "multiclass") else float("nan"))


def soft_fit(job):
    return attempt(_soft_fit, job)


def _scaled_plain(name, task, rounds, scale):
    """The plain model's soft/hard ratio at the wide bandwidth with its
    margins (hard and soft alike) multiplied by `scale`."""
    (xtr, ytr), (xev, yev), (xte, yte) = data(name, False)
    model, _ = model_for(name, task, False, {}, xtr.shape[1])
    model.fit(xtr, ytr, rounds, eval_x=xev, eval_y=yev)
    xte = off_ties(xtr, xte, [])
    k = classes(task, ytr)
    out = []
    for bw in (0.0, SOFT_WIDE):
        model.set_soft_predict_bandwidth(bw)
        out.append(metric(task, yte, scale * np.asarray(model.predict(xte)), k))
    return out[1] / out[0]


def scaled_plain(job):
    return attempt(_scaled_plain, job)


def soft_explanations(settings, flags):
    """The entries of SOFT_EXPLAINED whose setting the settings switch on,
    for the kinds of flag the row carries."""
    out = []
    for key, entries in SOFT_EXPLAINED.items():
        name, _, value = key.partition("=")
        on = settings.get(name) == value if value else settings.get(name) not in (None, False, 0, 0.0, "")
        if on:
            out += [(reason, flag, relax) for reason, kinds, relax in entries for flag in kinds.split(",")
                    if flag in flags]
    return out


def soft_shown(relax):
    if relax.get("rows_hard"):
        return f"the {relax['rows_hard']} rows taken hard"
    if relax.get("margin_scale"):
        return "plain with its margins scaled to the row's true-class gap"
    return ", ".join(f"{k}={v}" for k, v in relax.items())


def check_soft_explanations(flagged, plain_res, rounds, n_jobs):
    """Re-checks every flag of the flagged rows that a mechanism of
    SOFT_EXPLAINED names. A near flag is explained when the row's own
    metric with the mechanism's rows taken hard comes within the near
    tolerance; a wide flag when a refit with the mechanism relaxed comes
    within the wide bar of plain's ratio, or when plain with its margins
    scaled to the row's true-class gap (a stand-in that reproduces the
    mechanism) has a ratio the row's is within the bar of. Returns, per
    row index, the flags explained as {flag: (reason, relaxation, figure)},
    and the figures tried per row."""
    checks, jobs, scaled_jobs = [], [], []
    for i, (name, label, task, cat, res, flags) in enumerate(flagged):
        for reason, flag, relax in soft_explanations(resolve(SETTINGS[label], name, cat), flags):
            if "rows_hard" in relax:
                checks.append((i, reason, flag, relax, None))
            elif relax.get("margin_scale"):
                base = plain_res.get((name, task))
                if base is None or not np.isfinite(res["gap"]) or not base["gap"] > 0:
                    continue
                checks.append((i, reason, flag, relax, ("scaled", len(scaled_jobs))))
                scaled_jobs.append((name, task, rounds, res["gap"] / base["gap"]))
            else:
                checks.append((i, reason, flag, relax, ("refit", len(jobs))))
                jobs.append((name, label, task, cat, rounds, relax))
    refits = run_pool(jobs, n_jobs, soft_fit, 1) if jobs else []
    scaled = run_pool(scaled_jobs, n_jobs, scaled_plain, 1) if scaled_jobs else []
    held, tried = {}, {}
    for i, reason, flag, relax, ref in checks:
        name, label, task, cat, res, flags = flagged[i]
        base = plain_res[(name, task)]
        plain_ratio = base["wide"] / base["hard"]
        if ref is None and flag == "near":
            figure = res[f"near_{relax['rows_hard']}_hard"]
            ok = abs(figure - res["hard"]) <= NEAR_TOLERANCE * res["hard"]
            text = f"{res[relax['rows_hard']]} rows, {figure:.4g} ({figure / res['hard'] - 1:+.1%})"
        elif ref is None:
            ratio = res[f"wide_{relax['rows_hard']}_hard"] / res["hard"]
            ok = ratio <= WIDE_OVER_PLAIN * plain_ratio
            text = f"{res[relax['rows_hard']]} rows, ratio {ratio:.3g}, {ratio / plain_ratio:.3g}x plain's"
        elif ref[0] == "scaled":
            figure = scaled[ref[1]]
            if isinstance(figure, str):
                ok, text = False, figure
            else:
                ok = res["wide"] / res["hard"] <= WIDE_OVER_PLAIN * figure
                text = f"ratio {figure:.3g}, the row's {res['wide'] / res['hard'] / figure:.3g}x it"
        else:
            r = refits[ref[1]]
            if isinstance(r, str):
                ok, text = False, r
            else:
                ratio = r["wide"] / r["hard"]
                ok = ratio <= WIDE_OVER_PLAIN * plain_ratio
                text = f"ratio {ratio:.3g}, {ratio / plain_ratio:.3g}x plain's"
        tried.setdefault(i, []).append(f"{soft_shown(relax)}: {text}")
        if ok and flag not in held.get(i, {}):
            held.setdefault(i, {})[flag] = (reason, relax, text)
    return held, tried


def soft_mode(args, only):
    rounds = QUICK_ROUNDS if args.quick else ROUNDS
    tasks = pick_tasks(dict.fromkeys(TASKS), args.tasks)
    rows, jobs = jobs_for(tasks, only, rounds)
    t0 = time.perf_counter()
    results = run_pool(jobs, args.jobs, soft_fit, 2)
    plain_res, flagged, failed, n_refused, shown_rows = {}, [], [], 0, []
    for (name, label, task, _, cat), res in zip(rows, results):
        if label in ("plain", "poisson plain") and isinstance(res, dict):
            plain_res[(name, task)] = res
    for (name, label, task, _, cat), res in zip(rows, results):
        if isinstance(res, str):
            if res.startswith("ERROR: ValueError"):
                n_refused += 1
            else:
                failed.append((name, label, res))
            continue
        base = plain_res.get((name, task))
        base_ratio = base["wide"] / base["hard"] if base and base["hard"] > 0 else float("nan")
        ratio = res["wide"] / res["hard"] if res["hard"] > 0 else float("nan")
        flags = {}
        if not abs(res["near"] - res["hard"]) <= NEAR_TOLERANCE * res["hard"]:
            flags["near"] = f"BW {SOFT_NEAR:g} {res['near'] / res['hard'] - 1:+.1%} OFF HARD"
        if ratio > WIDE_OVER_PLAIN * base_ratio:
            flags["wide"] = f"BW {SOFT_WIDE:g} {ratio / base_ratio:.3g}x PLAIN'S RATIO"
        if flags:
            flagged.append((name, label, task, cat, res, flags))
        shown_rows.append((name, label, res, ratio, base_ratio, flags, len(flagged) - 1 if flags else None))
    held, tried = check_soft_explanations(flagged, plain_res, rounds, args.jobs)

    print(f"soft routing: {len(rows)} fits, {rounds} rounds, test metric predicted hard and soft at bandwidths "
          f"{SOFT_NEAR:g} and {SOFT_WIDE:g}, {time.perf_counter() - t0:.0f} s wall ({args.jobs} jobs)\n")
    print(f"{'data':10s} {'setting':42s} {'hard':>10s} {'bw ' + str(SOFT_NEAR):>10s} {'bw ' + str(SOFT_WIDE):>10s} "
          f"{'/hard':>7s} {'plain':>7s}  flag")
    n_explained = 0
    for name, label, res, ratio, base_ratio, flags, i in shown_rows:
        open_flags = [text for kind, text in flags.items() if kind not in held.get(i, {})]
        explained = bool(flags) and not open_flags
        n_explained += explained
        if flags or not args.flagged:
            note = " ".join(open_flags) if open_flags else ("explained, see below" if explained else "")
            if open_flags and i in tried:
                note += f" (relaxed, not borne out: {'; '.join(tried[i])})"
            print(f"{name:10s} {label:42s} {num(res['hard'], 10, 4)} {num(res['near'], 10, 4)} "
                  f"{num(res['wide'], 10, 4)} {num(ratio, 7, 3)} {num(base_ratio, 7, 3)}  {note}")
    for name, label, text in failed:
        print(f"{name:10s} {label:42s} {text}")
    print(f"\nflags explained by their mechanism (the relaxed figure in brackets):")
    for i, explained in held.items():
        name, label, _, _, _, flags = flagged[i]
        for kind, (reason, relax, text) in explained.items():
            print(f"  {name:10s} {label:42s} {flags[kind]}: {reason} [{soft_shown(relax)}: {text}]")
    n_open = len(flagged) - n_explained
    print(f"\n{len(rows)} rows, {n_open + len(failed)} flagged or failed, {n_explained} explained; "
          f"{n_refused} refused by a ValueError")
