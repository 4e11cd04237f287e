"""The noiseless mode of bench/techniques.py: a yardstick the mean/prior
model does not give.

--noiseless fits every technique of the catalogue that applies to the task
on noise-free targets at 100 and 300 rounds and measures the training error
(RMSE, mean Poisson deviance, log loss), where plain reaches near zero:
a technique can miss most of a noise-free signal and still beat the mean.
A row is flagged when its error at 300 rounds is both above 3x plain's and
above 5% of the mean model's, or when it does not fall by 1% from 100 to 300
rounds while still above 1% of the mean model's. A flagged row whose
settings name a mechanism of the table EXPLAINED is fitted again with that
mechanism relaxed; it is listed apart, with the reason, only when the
relaxed fit at least halves its error (or, for a mechanism no setting
relaxes, when the plain model with a stand-in for it keeps at least half).

The soft mode lives in technique_soft.py.

Run through bench/techniques.py --noiseless (see its usage).
"""
import time

import numpy as np

from technique_catalogue import (QUICK_ROUNDS, ROUNDS, attempt, model_for, num, pick_tasks, run_pool,
                                 techniques_for)
from technique_data import NOISELESS, classes, data, mean_model, metric

NOISELESS_ROUNDS = (100, 300)
FAR_OVER_PLAIN, FAR_OF_MEAN = 3.0, 0.05
MIN_FALL, FLOOR_OF_MEAN = 0.01, 0.01
# Mechanisms that hold a technique short of a noise-free target on purpose:
# setting (or setting=value) -> [(reason, the settings that relax it)], one
# entry per way it falls short; "rounds" in a relaxation multiplies the
# rounds, "label_scale" the training labels of a regression or Poisson set
# (the error read back at the labels' scale), "fold_codes" fits on out-of-fold
# target means of the two code columns (fold_code_columns), not for multiclass,
# "merged_bins" (regression, Poisson) cuts every column at the edges the
# merge rule gives it (merged_edges).
# The mode checks them on every run: a row
# is explained when one relaxed fit at least halves its error. A mechanism
# no setting relaxes is checked the other way ("reproduce": True): the
# settings given, which stand in for it on the plain model (the technique
# left off), must reproduce at least half the row's error.
EXPLAINED = {
    "max_delta_step": [("a step cap: a leaf moves at most 0.5 x the learning rate a round",
                        dict(max_delta_step=5.0))],
    "newton_decrement_cap": [("a cap on each tree's Newton decrement, whose limit falls with the hessian sum",
                              dict(newton_decrement_cap=100.0))],
    "min_child_weight": [("leaves of at least 10 rows' hessian step coarsely along the signal",
                          dict(min_child_weight=1.0))],
    "gamma": [("a split must gain 1: the small late gains are refused", dict(gamma=0.001))],
    "split_pessimism": [("a penalty on every split's gain refuses the small late gains",
                         dict(split_pessimism=0.001))],
    "split_contrast_penalty": [("a penalty on every split's gain refuses the small late gains",
                                dict(split_contrast_penalty=0.01))],
    "label_smooth": [("smoothed labels: the log loss floors at their entropy", dict(label_smooth=0.01))],
    "binary_focus_gamma": [("focal weighting leaves the confident rows' loss alone", dict(binary_focus_gamma=0.1))],
    "soft_predict_bandwidth": [("soft routing smooths the steps", dict(soft_predict_bandwidth=0.01))],
    "early_stopping_rounds": [("stopped on the evaluation rows before 100 rounds", dict(early_stopping_rounds=300))],
    "cyclic_features": [("one feature a round in turn: the signal's feature gets its share of the rounds",
                         dict(rounds=4)),
                        ("trees of one feature add up: a product is out of their reach (a partner feature "
                         "lets a tree take a second)", dict(cyclic_partner_features=True))],
    "dart_rate": [("dropout's own floor: each round its new trees refit what the dropped trees carried and "
                   "the dropped ones give up learning_rate / (d + learning_rate) of theirs, so the trees keep "
                   "trading weight and the fit settles above plain by an amount the rate sets (4x the rounds "
                   "barely moves it: nl-line 0.54 -> 0.50 at rate 0.1); a lower rate brings it down",
                   dict(dart_rate=0.01))],
    "ordered_boost": [("with row sampling a tracked out-of-sample loss shrinks new leaves, down to 0.25, once it "
                       "stops improving; it scores the extrapolated out-of-sample predictions, whose noise stops "
                       "it early even on a noise-free target, so the fit advances at a fraction of the rate",
                       dict(rounds=4))],
    "ortho_alpha": [("each round's gradients lose what the last tree fitted, so the fit advances slowly",
                     dict(ortho_alpha=0.5))],
    "n_refine": [("the weak-split pruning after the passes collapses a split whose leaves differ by less than a fixed "
                  "threshold in the labels' units: a noise-free fit's small late splits fall under it",
                  dict(label_scale=100.0)),
                 ("two causes together: the pruning above, and with two passes or more every pass refits each "
                  "leaf on a fresh 80% of the rows, so a noise-free fit's many small leaves take the means of a few "
                  "drawn rows and a leaf none of whose rows is drawn gets 0 (nl-product, labels x100: 0.41 with two "
                  "passes, 0.09 with one); one pass refits on every row", dict(n_refine=1, label_scale=100.0))],
    "refine_every": [("the pruning above, and the in-loop sweep refits each tree to the Newton value of what is left "
                      "with the tree taken out and puts it back at the learning rate: a tree keeps about that share "
                      "of what it carried and later rounds fit the rest again; the last sweep falls on the last "
                      "round; refine_alpha damps the sweep toward the old values",
                      dict(refine_alpha=0.1, label_scale=100.0))],
    "cat_lookup_smooth": [("a node becomes a lookup leaf over a code column's cells when that gains more than its "
                           "best split: over codes that step along the signal many trees end as one lookup of those "
                           "steps, and the smooth part inside each cell is fitted slowly (fewer cells let the splits "
                           "take over)", dict(max_cat_bins=2))],
    "supervised_bins": [("the merge scores a column's bins by the target's means along it alone and pays the "
                         "target's whole mean square per bin: the line's own column keeps 12 bins (the other "
                         "columns near 100); 12 plain quantile bins fall as short",
                         dict(supervised_bins=False, num_bins=12, reproduce=True)),
                        ("a column of a product has no marginal effect: near its zero the target's marginal "
                         "means are small and no group there pays its beta, so the merge keeps one bin across "
                         "zero (-0.5 to 0.5, a third of the rows) and the sign change the product turns on is "
                         "gone; the plain model on columns cut at the rule's edges falls as short",
                         dict(supervised_bins=False, merged_bins=True, reproduce=True))],
    "cat_fold_evidence": [("the trees are fitted on out-of-fold key statistics, while predict gives the "
                           "training rows the statistics of every row: each fold's values of a key, which "
                           "the trees split apart, collapse to one and route the rows elsewhere (the "
                           "encodings the trees saw give 3-4x less error); the plain model with such "
                           "out-of-fold code means reproduces it",
                           dict(cat_fold_evidence=False, fold_codes=True, reproduce=True))],
    "lambda_reg=0.0": [("no L2 penalty: on a separable set the rows' hessians fall toward 0 as they grow sure "
                        "of their class, a leaf of a few such rows (min_child_weight 0 lets one split off) "
                        "steps by about the inverse of their hessian, and the leave-one-out training margins "
                        "run away", dict(lambda_reg=1.0))],
    "grow_policy=adaptive": [("the adaptive grower's complexity threshold is a fixed gain: small residuals stop "
                              "splitting", dict(label_scale=100.0))],
}


def _smoothed_gap(keys, ytr, prior, smooth):
    """key -> n / (1.32 s + n) x (smoothed mean - prior) over the rows given."""
    out = {}
    for k in np.unique(keys):
        sel = keys == k
        n, total = sel.sum(), ytr[sel].sum()
        out[k] = n / (1.32 * smooth + n) * ((total + smooth * prior) / (smooth + n) - prior)
    return out


def fold_code_columns(xtr, ytr, others, folds=5, smooth=20.0, seed=0):
    """A stand-in for fold evidence on the plain model: smoothed target means
    of the two code columns and of their pair, with an aggregate and a
    maximum of the singles and one of all three, out of fold for the
    training rows (`folds` seeded folds) and from every training row for
    `others`. Returns the widened training rows and the widened `others`."""
    def keyed(x):
        a, b = x[:, -2], x[:, -1]
        return [a, b, a * 1000.0 + b]

    def assemble(x, mains):
        m = np.column_stack(mains)
        singles = m[:, :2]
        return np.column_stack([x, m, m.sum(1) / 3 ** 0.723, singles.sum(1) / 2 ** 0.723, singles.max(1)])

    prior = ytr.mean()
    fold = np.random.default_rng(seed).permutation(len(ytr)) % folds
    train_mains = []
    for keys in keyed(xtr):
        col = np.zeros(len(ytr))
        for f in range(folds):
            out = fold != f
            table = _smoothed_gap(keys[out], ytr[out], prior, smooth)
            col[~out] = [table.get(k, 0.0) for k in keys[~out]]
        train_mains.append(col)
    tables = [_smoothed_gap(keys, ytr, prior, smooth) for keys in keyed(xtr)]
    widened = [assemble(x, [np.array([t.get(k, 0.0) for k in keys]) for t, keys in zip(tables, keyed(x))])
               for x in others]
    return assemble(xtr, train_mains), widened


def merged_edges(x, centred, over=512, target=256, alpha=1.0):
    """The supervised merge's rule re-run on one column: `over` quantile
    bins joined into contiguous groups that maximise the sum over groups of
    (S^2 - n beta) / (n + alpha), beta the mean squared centred target, at
    most `target` groups. Returns the upper edges of the groups."""
    edges = np.unique(np.quantile(x, np.linspace(0, 1, over + 1)[1:]))
    bins = np.minimum(np.searchsorted(edges, x), len(edges) - 1)
    nb, beta = len(edges), float(np.mean(centred ** 2))
    counts = np.concatenate([[0.0], np.cumsum(np.bincount(bins, minlength=nb))])
    sums = np.concatenate([[0.0], np.cumsum(np.bincount(bins, centred, minlength=nb))])
    prev = np.full(nb + 1, -np.inf)
    prev[0] = 0.0
    best, layers, backs = -np.inf, 0, []
    for g in range(target):
        cur, back = np.full(nb + 1, -np.inf), np.zeros(nb + 1, dtype=int)
        for e in range(1, nb + 1):
            n, total = counts[e] - counts[:e], sums[e] - sums[:e]
            v = prev[:e] + (total * total - n * beta) / (n + alpha)
            back[e] = int(np.argmax(v))
            cur[e] = v[back[e]]
        backs.append(back)
        if np.isfinite(cur[nb]) and cur[nb] > best:
            best, layers = cur[nb], g
        prev = cur
    cuts, e, g = [nb], nb, layers
    while backs[g][e] != 0 and g != 0:
        e, g = backs[g][e], g - 1
        cuts.append(e)
    return edges[np.array(sorted(cuts)) - 1]


def _train_error(name, task, cat, settings, rounds, label_scale=1.0, fold_codes=False, merged=False):
    (xtr, ytr), (xev, yev), _ = data(name, cat)
    if merged:
        # each column replaced by its group under the merge rule, for the plain model
        centred = ytr - ytr.mean()
        edges = [merged_edges(xtr[:, f], centred) for f in range(xtr.shape[1])]
        xtr, xev = [np.column_stack([np.searchsorted(e, x[:, f]).astype(np.float64)
                                     for f, e in enumerate(edges)]) for x in (xtr, xev)]
    xfit = xtr
    if fold_codes:
        # the trees see out-of-fold means of the training rows; the error is
        # read, as predict reads it, on the means of every training row
        xfit, (xev, xtr) = fold_code_columns(xtr, ytr, [xev, xtr])
    model, _ = model_for(name, task, cat, settings, xtr.shape[1])
    model.fit(xfit, ytr * label_scale, rounds, eval_x=xev, eval_y=yev * label_scale)
    pred = np.asarray(model.predict(xtr)) / label_scale
    return metric(task, ytr, pred, classes(task, ytr))


def train_error_fit(job):
    return attempt(_train_error, job)


def explanations(settings, task):
    """The (reason, relaxation) entries of EXPLAINED whose setting the
    settings switch on (a label scale only where the labels can take one:
    regression values and Poisson counts, whose mean scales with them)."""
    out = []
    for key, entries in EXPLAINED.items():
        name, _, value = key.partition("=")
        on = str(settings.get(name)) == value if value else settings.get(name) not in (None, False, 0, 0.0, "")
        if on:
            out += [e for e in entries if (task in ("regression", "poisson") or "label_scale" not in e[1])
                    and (task in ("regression", "poisson") or "merged_bins" not in e[1])
                    and (task != "multiclass" or "fold_codes" not in e[1])]
    return out


def shown(relax):
    text = ", ".join(f"{k} x{v:g}" if k in ("rounds", "label_scale") else f"{k}={v}"
                     for k, v in relax.items() if k not in ("reproduce", "fold_codes", "merged_bins"))
    if relax.get("fold_codes"):
        text += ", out-of-fold code means"
    if relax.get("merged_bins"):
        text += ", columns cut at the merge rule's edges"
    return text + " reproduces it" if relax.get("reproduce") else text


def holds(relax, relaxed_error, error):
    """Whether a relaxed fit bears a mechanism out: it at least halves the
    error, or, for a stand-in that reproduces the mechanism, it keeps at
    least half of it."""
    if relax.get("reproduce"):
        return relaxed_error >= 0.5 * error
    return relaxed_error <= 0.5 * error


def check_explanations(flagged, rounds, n_jobs):
    """Fits each flagged row with a known mechanism again with it relaxed.
    Returns the rows it explains, by index, as (reason, relaxation, error),
    and the relaxed errors tried per row."""
    checks = [(i, e) for i, row in enumerate(flagged) for e in explanations(row[2], NOISELESS[row[0]])]
    relaxed_jobs = []
    for i, (_, relax) in checks:
        t, _, settings, cat = flagged[i][:4]
        relax = dict(relax)
        relax.pop("reproduce", None)
        n = rounds * relax.pop("rounds", 1)
        scale = relax.pop("label_scale", 1.0)
        codes = relax.pop("fold_codes", False)
        merged = relax.pop("merged_bins", False)
        relaxed_jobs.append((t, NOISELESS[t], cat, dict(settings, **relax), n, scale, codes, merged))
    relaxed = run_pool(relaxed_jobs, n_jobs, train_error_fit, 1)
    held, tried = {}, {}
    for (i, (reason, relax)), res in zip(checks, relaxed):
        if isinstance(res, float) and holds(relax, res, flagged[i][5]) and i not in held:
            held[i] = (reason, relax, res)
        tried.setdefault(i, []).append(f"{shown(relax)}: {res:.4g}" if isinstance(res, float) else res)
    return held, tried


def noiseless_mode(args, only):
    rounds = tuple(r * QUICK_ROUNDS // ROUNDS for r in NOISELESS_ROUNDS) if args.quick else NOISELESS_ROUNDS
    tasks = pick_tasks(NOISELESS, args.tasks)
    rows, jobs = [], []  # rows: (set, label, settings, cat, first job index)
    for t in tasks:
        task = NOISELESS[t]
        for label, settings, cat in [("plain", {}, False)] + techniques_for(task, {}, t, only):
            rows.append((t, label, settings, cat, len(jobs)))
            jobs += [(t, task, cat, settings, r) for r in rounds]
    t0 = time.perf_counter()
    results = run_pool(jobs, args.jobs, train_error_fit, 2)
    plain, mean = {}, {}
    for t in tasks:
        ytr = data(t, False)[0][1]
        mean[t] = mean_model(NOISELESS[t], ytr, ytr, classes(NOISELESS[t], ytr))
    for t, label, _, _, j in rows:
        if label == "plain":
            plain[t] = results[j + 1]

    def verdict(t, early, late):
        """The flags of a row's errors at the two round counts."""
        flags = []
        base = plain[t] if isinstance(plain[t], float) else float("nan")
        if late > FAR_OVER_PLAIN * base and late > FAR_OF_MEAN * mean[t]:
            flags.append(f"{late / base:.3g}x PLAIN")
        if late > FLOOR_OF_MEAN * mean[t] and not late < (1 - MIN_FALL) * early:
            flags.append("NOT FALLING")
        return flags

    flagged, failed, refused_rows = [], [], 0
    for t, label, settings, cat, j in rows:
        early, late = results[j], results[j + 1]
        if isinstance(late, str) or isinstance(early, str):
            text = late if isinstance(late, str) else early
            if text.startswith("ERROR: ValueError"):
                refused_rows += 1
            else:
                failed.append((t, label, text))
            continue
        flags = verdict(t, early, late)
        if flags:
            flagged.append((t, label, settings, cat, early, late, flags))
    held, tried = check_explanations(flagged, rounds[-1], args.jobs)

    print(f"noiseless: {len(rows)} rows on {len(tasks)} noise-free sets, {rounds[0]} and {rounds[1]} rounds, "
          f"training error, {time.perf_counter() - t0:.0f} s wall ({args.jobs} jobs)\n")
    print(f"{'set':13s} {'mean':>10s} {'plain ' + str(rounds[0]):>10s} {'plain ' + str(rounds[1]):>10s}")
    for t in tasks:
        p0 = next(results[j] for tt, lab, _, _, j in rows if tt == t and lab == "plain")
        cells = [num(v, 10, 4) if isinstance(v, float) else v for v in (p0, plain[t])]
        print(f"{t:13s} {num(mean[t], 10, 4)} {cells[0]:>10s} {cells[1]:>10s}")
    header = f"  {'set':13s} {'setting':48s} {'at ' + str(rounds[0]):>10s} {'at ' + str(rounds[1]):>10s}"
    print(f"\nflagged (above {FAR_OVER_PLAIN:g}x plain and {FAR_OF_MEAN:.0%} of the mean model's error at "
          f"{rounds[1]} rounds, or falling by less than {MIN_FALL:.0%} from {rounds[0]}):")
    print(header + "  flag")
    for i, (t, label, _, _, early, late, flags) in enumerate(flagged):
        if i not in held:
            relaxed_text = f" (relaxed, not borne out: {'; '.join(tried[i])})" if i in tried else ""
            print(f"  {t:13s} {label:48s} {num(early, 10, 4)} {num(late, 10, 4)}  {' '.join(flags)}{relaxed_text}")
    for t, label, text in failed:
        print(f"  {t:13s} {label:48s} {text}")
    print(f"\n{len(held)} flagged rows explained by their mechanism (the error relaxed in brackets):")
    for i, (reason, relax, res) in held.items():
        t, label, _, _, early, late, flags = flagged[i]
        print(f"  {t:13s} {label:48s} {num(early, 10, 4)} {num(late, 10, 4)}  {' '.join(flags)}: {reason} "
              f"[{shown(relax)}: {res:.4g}]")
    print(f"\n{len(rows)} rows, {len(flagged) - len(held) + len(failed)} flagged or failed, {len(held)} explained; "
          f"{refused_rows} refused by a ValueError")
