"""Switches every training technique on alone and compares it with the plain
model and with the mean/prior model, on five small data sets:

  diabetes    regression, 442 rows x 10 (unscaled)
  cancer      binary, 569 rows x 30
  friedman1   regression, make_friedman1(3000, noise=1.0), 3,000 rows x 10
  digits      multiclass, 1,797 rows x 64, 10 classes
  iris        multiclass, 150 rows x 4, 3 classes

and on eight tiny synthetic sets of four normal columns, under the 100
training rows from which the out-of-sample tracker and the other row-count
roads switch: tiny60-reg and tiny99-reg (2 x0 plus unit noise), tiny60-pois
and tiny99-pois (counts of mean exp(3 + 0.6 x0 + 0.4 x1 x2)), tiny60-bin and
tiny99-bin (logistic labels nearly split by a line), tiny60-multi and
tiny99-multi (three classes along a line), with 60 and 99 training rows and
400 more test rows each (the poisson sets take the regression techniques).

Each set is split once (seed 0) into 60% train, 20% evaluation (handed to
fit as eval_x / eval_y, which early stopping and the virtual-feature search
need) and 20% test. Every model is fitted for 300 rounds at learning rate
0.1 with seed 7; all other settings keep their defaults unless the row
names them. The plain row is that base model; "mean" is the constant model
(train mean; class prior). Settings that act on categorical columns run on
the data widened by two integer code columns (octiles of the two features
that correlate best with the target) marked in cat_features; their
"cat_features" row shows what the marking alone does.

Test metric: RMSE (regression), mean Poisson deviance (the poisson rows of
diabetes), log loss (binary, multiclass: softmax of the class margins).
Printed per row: test metric, ratio to the plain metric, fit time ratio to
the plain fit, and a flag: "WORSE THAN MEAN" when the metric is above the
mean/prior model's, "> 1.5x PLAIN" when the ratio is above 1.5. A fit that
raises shows as "ERROR: <type>: <msg>". Fit times come from fits that run
side by side in a process pool, so their ratios are rough.
A row worse than the mean/prior is fitted again, early-stopped on the
evaluation rows and with each relaxation of its mechanism in
SWEEP_EXPLAINED; it is listed apart, and not flagged, when a relaxed fit
comes under the mean/prior and halves its distance to plain (the reason
shown), or else when early stopping brings it under the mean/prior (its
own overfitting: 300 rounds overfit the tiny sets).

More modes walk what single settings cannot show.

--pairs fits every pair of the techniques that act on a task, at 60 rounds:
  diabetes     regression
  counts       poisson, 1,500 synthetic rows x 6 (mean count about 2.3)
  cancer       binary
  classes4     multiclass, one tree per class: 1,500 synthetic rows x 6,
               4 classes ordered along a latent score
  classes4-mo  the same with multi_output_tree=True under every fit
and eleven sets of shapes those lack, 1,500 synthetic rows each:
  interact     regression, 4 features, the signal in two products
  outliers     regression, 8 features, gross errors in 5% of the training labels
  counts-int   poisson, 4 features, counts driven by a product
  counts-cat   poisson, 4 features and a 40-level category code
  counts-rare  poisson, 5 features, mean count about 0.2 (most rows 0)
  flipped      binary, make_classification with 20% of the labels flipped
  cat-binary   binary, 3 features and codes of 5, 12 and 60 levels
  rare-binary  binary, make_classification with 6% positives
  classes7     multiclass, 7 overlapping classes, 15% of the labels flipped
  classes6-cat multiclass, 6 classes, 3 features and a 50-level code
  classes7-mo  classes7 with multi_output_tree=True under every fit
and the eight tiny sets above (the code columns of a set are marked in cat_features in every fit on it).
A technique acts on a task when its single fit is accepted and changes the
test predictions (poisson takes the regression techniques); the mode adds
"refine_every 5" to the techniques. A pair is left out when it sets one
setting to two values, or when its settings equal those of a single or an
earlier pair. Printed: the single settings worse than the mean/prior or
1.5x plain, the pairs worse than the mean/prior or more than 2x the worse of
their two single settings, fits that diverged or failed, and a count of the
pairs refused by a ValueError by message. A fit worse than the mean/prior is
fitted again with early stopping on the evaluation rows; when that brings it
under the mean/prior it is the combination's own overfitting (the noisy sets
overfit within 60 rounds, plain fits too by 300) and is listed apart.
A flagged single or pair of a tiny set whose settings name a mechanism of
PAIRS_EXPLAINED is fitted again with it relaxed (the set drawn with more
training rows, or settings that relax it, its bar refitted the same way:
1.5x plain for a single, 2x the worse single for a pair, and the
mean/prior); it is listed apart, with the reason, when the relaxed fit
comes within that bar.

--start far fits each technique (300 rounds, or 60 with --quick) with a
constant init_score at the labels' level (train mean; log mean; logit of
the positive rate; log class priors) and off it: regression from 0 (the
labels' means are far from 0), poisson and binary 2 above and 2 below the
level, multiclass +2 / -2 alternating over the classes and the reverse. The
evaluation and test rows get the same margins (predict(x, init_score=..)).
Tasks: diabetes, friedman1, diabetes-poisson, counts, cancer, classes4, iris,
digits and the sets of other shapes above but classes7-mo. A row is flagged when its metric is more than 1.5x that of the same
technique started at the level, or worse than the mean/prior where the fit
at the level is not.

--triples N draws N random triples (--seed picks the draw) of the techniques
that act on each task of the pairs mode, at 60 rounds, and flags a triple
worse than the mean/prior or more than 2x the worst of its three singles and
three pairs (which it fits too); the early-stopped re-check is the pairs
mode's.

--noiseless fits every technique on six noise-free targets (nl-line,
nl-step, nl-product, nl-counts, nl-separable, nl-classes) at 100 and 300
rounds and flags training errors that settle far above plain's or stop
falling, apart from mechanisms that explain it; --soft predicts every
row of the single-setting sweep with soft routing against hard routing,
explaining the flags whose mechanism it can relax: see
technique_yardsticks.py and technique_soft.py.

--weights, --history and --binned check promises of the plain model for
every technique on the tasks of the pairs mode: see technique_promises.py,
which runs them (this script hands them over to it).

The technique rows live in technique_catalogue.py, the data sets and
metrics in technique_data.py.

Usage: run from the checkout after `pip install .` (`pip install .[bench]`
adds the peer libraries); for development, PYTHONPATH=build/rel/python
after a cmake build:
       python3 bench/techniques.py
           [--pairs | --start far | --triples N [--seed S] | --noiseless |
            --soft | --weights | --history | --binned] [--quick]
           [--only NAME[,NAME..]] [--with NAME[,NAME..]]
           [--tasks diabetes,cancer,..] [--jobs 3] [--flagged]
--only keeps the rows whose label contains one of the names; --with (pairs
mode) keeps only the pairs one of whose two labels contains one of the
names, each with every other acting technique; --quick fits 60 rounds
(the noiseless mode 20 and 60); --flagged prints only the flagged and
failed rows (the pairs mode prints only those). --tasks names the mode's
own tasks.
"""
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from technique_catalogue import (LR, PROMISE_MODES, QUICK_ROUNDS, ROUNDS, SEED, SETTINGS, combine, jobs_for, num,
                                 parse_args, pick_tasks, refused, resolve, run_one, run_pool, settings_key,
                                 techniques_for)
from technique_data import (FAR_TASKS, M, PAIR_TASKS, PAIRS_MODE_TASKS, R, TASKS, TINY, classes, data, mean_model,
                            more_rows, task_means)
from technique_soft import soft_mode
from technique_yardsticks import noiseless_mode


FAR_OFFSET = 2.0


def single_stage(tasks, only, rounds, n_jobs):
    """The plain model and every single technique of each task, and which
    techniques act: a technique acts on a task when its fit is accepted and
    its test predictions differ from its base's (plain, or the marked code
    columns for the categorical rows). Returns (singles, their results by
    (task, label), acting techniques by task)."""
    singles, jobs = [], []
    for t in tasks:
        name, task, base = PAIRS_MODE_TASKS[t]
        rows = [("plain", dict(base), False), ("cat_features", dict(base), True)]
        rows += [r for r in techniques_for(task, base, name, only) if r[0] != "cat_features"]
        for label, settings, cat in rows:
            singles.append((t, label, settings, cat))
            jobs.append((name, task, cat, settings, rounds))
    single_res = dict(zip([(t, lab) for t, lab, _, _ in singles], run_pool(jobs, n_jobs)))
    acting = {}
    for t in tasks:
        plain, marked = single_res[(t, "plain")], single_res[(t, "cat_features")]
        acting[t] = []
        for tt, label, settings, cat in singles:
            res = single_res[(tt, label)]
            ref = plain if (not cat or label == "cat_features") else marked
            if tt == t and label != "plain" and isinstance(res, tuple) and not (
                    isinstance(ref, tuple) and res[2] == ref[2]):
                acting[t].append((label, settings, cat))
    return singles, single_res, acting


# Early-stopping patience of the re-check of rows past the mean/prior.
RECHECK_PATIENCE = 10


def early_stopped(jobs, n_jobs):
    """The same fits with early stopping on the evaluation rows. A row past
    the mean/prior at the sweep's rounds that early stopping brings under it
    is the combination's own overfitting of its training rows (the noisy sets
    overfit from a few dozen rounds even without a technique); a row still
    past it is a fault to look at."""
    return run_pool([(name, task, cat, dict(settings, early_stopping_rounds=RECHECK_PATIENCE), rounds)
                     for name, task, cat, settings, rounds in jobs], n_jobs)


def split_overfitting(rows, jobs, mean, n_jobs):
    """rows: (task, label, metric) of fits past the mean/prior, jobs: their
    fits. Returns the early-stopped metric of the rows still past it, by
    (task, label), and the rows under it then, the early-stopped metric
    appended."""
    still, overfit = {}, []
    for row, res in zip(rows, early_stopped(jobs, n_jobs)):
        stopped = res[0] if isinstance(res, tuple) else float("nan")
        if stopped <= mean[row[0]]:
            overfit.append(row + (stopped,))
        else:
            still[row[:2]] = stopped
    return still, overfit


def print_overfitting(what, width, overfit):
    print(f"\n{len(overfit)} {what} past the mean/prior at {QUICK_ROUNDS} rounds and under it "
          f"with early stopping ({RECHECK_PATIENCE} rounds on the evaluation rows), shown apart:")
    for t, label, metric, stopped in overfit:
        print(f"  {t:12s} {label:{width}s} {num(metric, 10, 4)} {num(stopped, 10, 4)}")


def pairs_mode(args, only):
    rounds = QUICK_ROUNDS
    tasks = pick_tasks(PAIRS_MODE_TASKS, args.tasks)
    t0 = time.perf_counter()
    singles, single_res, acting = single_stage(tasks, only, rounds, args.jobs)
    t1 = time.perf_counter()
    with_ = [w for w in args.with_.split(",") if w]

    # Stage 2 fits every pair of the acting techniques.
    pairs, jobs, n_skipped = [], [], 0
    for t in tasks:
        name, task, base = PAIRS_MODE_TASKS[t]
        seen = {(settings_key(s), c) for _, s, c in acting[t]}
        for i, a in enumerate(acting[t]):
            for b in acting[t][i + 1:]:
                if with_ and not any(w in a[0] or w in b[0] for w in with_):
                    continue  # --with: only the pairs of the named techniques
                both = combine([a, b])
                if both is None:
                    n_skipped += 1  # the same setting at two values
                    continue
                key = (settings_key(both[0]), both[1])
                if key in seen:
                    n_skipped += 1  # the same fit as a single or an earlier pair
                    continue
                seen.add(key)
                pairs.append((t, a[0], b[0]))
                jobs.append((name, task, both[1], both[0], rounds))
    print(f"{len(singles)} single fits took {t1 - t0:.0f} s; fitting {len(jobs)} pairs", file=sys.stderr)
    pair_res = run_pool(jobs, args.jobs)
    t2 = time.perf_counter()

    print(f"pairs: {len(singles)} single fits ({t1 - t0:.0f} s) and {len(pairs)} pair fits "
          f"({t2 - t1:.0f} s wall, {args.jobs} jobs); {rounds} rounds, learning rate {LR}, seed {SEED}; "
          f"{n_skipped} pairs left out as the same setting twice or a repeated fit\n")
    mean, n_flagged = task_means(tasks), 0
    print(f"{'task':12s} {'mean/prior':>10s} {'plain':>10s}  techniques acting (of tried)")
    for t in tasks:
        plain = single_res[(t, "plain")]
        n_tried = sum(1 for tt, lab, _, _ in singles if tt == t and lab != "plain")
        shown = num(plain[0], 10, 4) if isinstance(plain, tuple) else plain
        print(f"{t:12s} {num(mean[t], 10, 4)} {shown}  {len(acting[t])} of {n_tried}")

    # Rows past the mean/prior are fitted again early-stopped first.
    single_jobs = {(t, label): (PAIRS_MODE_TASKS[t][0], PAIRS_MODE_TASKS[t][1], cat, settings, rounds)
                   for t, label, settings, cat in singles}
    past_rows, past_jobs = [], []
    for t, label, _, _ in singles:
        res = single_res[(t, label)]
        if isinstance(res, tuple) and not res[0] <= mean[t]:
            past_rows.append((t, label, res[0]))
            past_jobs.append(single_jobs[(t, label)])
    pair_job = dict(zip(pairs, jobs))
    for (t, la, lb), res in zip(pairs, pair_res):
        worse = max(single_res[(t, la)][0], single_res[(t, lb)][0])
        if isinstance(res, tuple) and not res[0] <= mean[t] and worse <= mean[t]:
            past_rows.append((t, f"{la} + {lb}", res[0]))
            past_jobs.append(pair_job[(t, la, lb)])
    stopped, overfit = split_overfitting(past_rows, past_jobs, mean, args.jobs)

    def single_flags(t, label):
        res, plain = single_res[(t, label)], single_res[(t, "plain")]
        if isinstance(res, str):
            return [res]
        ratio = res[0] / plain[0] if isinstance(plain, tuple) and plain[0] > 0 else float("nan")
        return (["WORSE THAN MEAN"] if (t, label) in stopped else []) + (
            [f"{num(ratio, 7, 2)}x PLAIN"] if ratio > 1.5 else [])

    def pair_flags(t, la, lb, res):
        if isinstance(res, str):
            return [res]
        worse = max(single_res[(t, la)][0], single_res[(t, lb)][0])
        label = f"{la} + {lb}"
        return ([f"WORSE THAN MEAN (early-stopped {num(stopped[(t, label)], 10, 4).strip()})"]
                if (t, label) in stopped else []) + (
            [f"{num(res[0] / worse, 7, 2)}x WORSE SINGLE"] if res[0] > 2 * worse else [])

    # Flagged rows whose settings name a mechanism of PAIRS_EXPLAINED are
    # fitted again with it relaxed before the tables are printed.
    settings_of = {(t, label): (settings, cat) for t, label, settings, cat in singles}
    flagged_singles = [(t, label) for t, label, _, _ in singles
                       if not refused(single_res[(t, label)]) and single_flags(t, label)]
    flagged_pairs = [(t, la, lb) for (t, la, lb), res in zip(pairs, pair_res)
                     if not refused(res) and pair_flags(t, la, lb, res)]
    explained = explain_pairs_mode(flagged_singles, flagged_pairs, settings_of, rounds, args.jobs)

    print("\nsingle settings flagged (worse than the mean/prior even early-stopped, > 1.5x plain, "
          "or failed; the metric early-stopped last):")
    for t, label in flagged_singles:
        if (t, label) in explained:
            continue
        res = single_res[(t, label)]
        n_flagged += 1
        shown = num(res[0], 10, 4) if isinstance(res, tuple) else ""
        extra = num(stopped[(t, label)], 10, 4) if (t, label) in stopped else ""
        print(f"  {t:12s} {label:48s} {shown:>10s}  {' '.join(single_flags(t, label))} {extra}")

    print("\npairs flagged (worse than the mean/prior even early-stopped, > 2x the worse single, "
          "diverged or failed):")
    print(f"  {'task':12s} {'pair':72s} {'metric':>10s} {'worse 1':>10s}  flag")
    refusals, inherited = {}, []
    for (t, la, lb), res in zip(pairs, pair_res):
        if refused(res):
            refusals.setdefault(res[:110], []).append(f"{t}: {la} + {lb}")
            continue
        worse = max(single_res[(t, la)][0], single_res[(t, lb)][0])
        if isinstance(res, tuple) and not res[0] <= mean[t] and not worse <= mean[t]:
            # Past the mean only because a single already is: shown apart.
            inherited.append((t, f"{la} + {lb}", res[0], worse))
        flags = pair_flags(t, la, lb, res)
        if flags and (t, la, lb) not in explained:
            n_flagged += 1
            shown = num(res[0], 10, 4) if isinstance(res, tuple) else ""
            print(f"  {t:12s} {la + ' + ' + lb:72s} {shown:>10s} {num(worse, 10, 4)}  {' '.join(flags)}")
    print(f"\n{n_flagged} rows flagged or failed; "
          f"{sum(len(v) for v in refusals.values())} pairs refused by a ValueError:")
    for msg, which in sorted(refusals.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(which):5d}  {msg}  (e.g. {which[0]})")
    print(f"\n{len(explained)} flagged singles and pairs explained by their mechanism, shown apart (the metric, "
          f"then relaxed: the metric and its bar):")
    for reason in dict.fromkeys(e[0] for e in explained.values()):
        print(f"  {reason}:")
        for key, (why, relax, metric, bar) in explained.items():
            if why != reason:
                continue
            label = key[1] if len(key) == 2 else f"{key[1]} + {key[2]}"
            res = single_res[key] if len(key) == 2 else pair_res[pairs.index(key)]
            relaxed = ", ".join(f"{k} x{v}" if k == "rows" else f"{k}={v}" for k, v in relax.items())
            print(f"    {key[0]:12s} {label:72s} {num(res[0], 10, 4)}  [{relaxed}: {metric:.4g}, bar {bar:.4g}]")
    print_overfitting("singles and pairs", 72, overfit)
    print(f"\n{len(inherited)} pairs past the mean/prior with a single past it already:")
    for t, label, metric, worse in inherited:
        print(f"  {t:12s} {label:72s} {num(metric, 10, 4)} {num(worse, 10, 4)}")


# Mechanisms that hold a single setting or a pair of the pairs mode past its
# bar on the tiny sets, by setting (or settings joined by "+", all switched
# on): [(reason, relaxation)]. A relaxation {"rows": f} fits the row again on
# the same set drawn with f times the training rows (more_rows); any other
# entry of a relaxation is a setting laid over the row's settings. Its bar is
# refitted under the same relaxation: the plain model for a single (1.5x),
# the two singles for a pair (2x the worse), and the mean/prior model. A
# flagged row is listed apart, with the reason, only when its relaxed fit
# comes within the relaxed bar.
PAIRS_EXPLAINED = {
    "auto_cat_interactions": [(
        "the pair column hashes the cells of the two 8-level code columns: 42 levels on 60 training rows (54 on "
        "99), so a third of the test rows (a sixth) carry a level training never saw, which takes the missing "
        "values' route, the heavier child, at every split on the column; under row sampling a level training had "
        "but a tree's sample left out goes to the far end of the category order at that tree's splits. Either "
        "way such rows take one side tree after tree, and settings that lean on the column (adam_beta2, "
        "split_criterion rank/sign/auc) walk them further (tiny60-bin: 0.49 alone, with use_bootstrap 1.17, "
        "split_criterion rank 1.14; twice the rows 0.26, 0.31, 0.25)",
        dict(rows=2))],
    "min_child_weight": [(
        "a child needs 10 of hessian: on 60 or 99 rows (binary and per-class hessians at most 0.25 a row, fewer "
        "still in a sample, about half with rank_mix 0.5, whose pair terms at temperature 4 add little) few splits "
        "reach it and the trees stay near a constant, which the leave-one-out training-score update walks off "
        "the prior over the rounds (tiny99-bin with rank_mix: no split at all, the prior's 0.693; 8x the rows "
        "0.35)", dict(rows=8))],
    "multi_output_tree+multiclass_coupled_leaves+leaf_eb": [(
        "leaf_eb keeps tau2/(tau2 + 1) of each new tree, tau2 the mean square of the earlier trees' node values "
        "against a unit noise variance; the coupled leaves' joint steps are capped at Newton decrement 1 "
        "(newton_decrement_cap 0), which keeps them small (root mean square 0.23 on tiny60-multi, against 0.4-0.9 "
        "for per-class leaves), so from the tenth tree on each tree keeps 5% of its step (the per-class trees "
        "of leaf_eb alone 15-45%) and 60 rounds leave the fit far short of its level: more rows do not help "
        "(twice the rows 0.66, four times 0.71), 600 rounds do (0.41); a decrement cap of 4 lets the steps grow "
        "(tiny60-multi: 0.66, with min 20 scale 2 0.59; cap 4: 0.40, 0.32)",
        dict(newton_decrement_cap=4.0))],
    "supervised_bins": [(
        "the merge keeps a bin only where the centred target's mean along the column pays the target's mean "
        "square, and on 99 rows a single count sets both: tiny99-pois holds one count of 519 (18x the mean "
        "28.6), and the merge leaves the noise columns 2 or 3 bins, with cuts that set that row apart (x2 <= -1.2 "
        "holds 3 training rows but 9% of the test rows). feature_gain_prior ramp steers the trees off the "
        "signal's x0 (x0.5) onto x2 and x3 (x1.17, x1.5): the leaf x2 <= -1.2, x3 <= -0.65 holds that count "
        "alone and takes 11 of the 433 test rows, predicted 516 against counts of 2 to 12 (29.5 against 8.6 for "
        "either alone; with that count clipped to 91, 7.5; twice the rows 10.1 against 7.6 and 9.2)",
        dict(rows=2))],
}


def explanations_in(table, settings):
    """The (reason, relaxation) entries of a table of mechanisms whose
    setting (every one of the settings a key joins by "+") the settings
    switch on."""
    return [e for key, entries in table.items()
            if all(settings.get(name) not in (None, False, 0, 0.0, "") for name in key.split("+"))
            for e in entries]


def explain_pairs_mode(flagged_singles, flagged_pairs, settings_of, rounds, n_jobs):
    """Fits every flagged single (t, label) and pair (t, la, lb) of a tiny set
    whose settings name a mechanism of PAIRS_EXPLAINED again with it relaxed,
    with its bar. Returns the rows it explains: key -> (reason, relaxation,
    relaxed metric, relaxed bar)."""
    jobs, fits, checks = [], {}, []

    def relaxed_set(t, relax):
        name = PAIRS_MODE_TASKS[t][0]
        return more_rows(name, relax["rows"]) if "rows" in relax else name

    def fit_of(t, settings, cat, relax):
        _, task, base = PAIRS_MODE_TASKS[t]
        name = relaxed_set(t, relax)
        settings = dict(settings, **{k: v for k, v in relax.items() if k != "rows"})
        key = (name, settings_key(settings), cat)
        if key not in fits:
            fits[key] = len(jobs)
            jobs.append((name, task, cat, dict(base, **settings), rounds))
        return fits[key]

    for key in flagged_singles + flagged_pairs:
        t = key[0]
        if t not in TINY:
            continue  # the mechanisms are those of the tiny sets
        members = [(label, *settings_of[(t, label)]) for label in key[1:]]
        combined = combine(members)
        if combined is None:
            continue
        for reason, relax in explanations_in(PAIRS_EXPLAINED, combined[0]):
            whole = fit_of(t, combined[0], combined[1], relax)
            parts = ([fit_of(t, {}, False, relax)] if len(members) == 1
                     else [fit_of(t, s, c, relax) for _, s, c in members])
            checks.append((key, reason, relax, whole, parts))
    results = run_pool(jobs, n_jobs) if jobs else []
    out = {}
    for key, reason, relax, whole, parts in checks:
        res, bars = results[whole], [results[j] for j in parts]
        if key in out or not isinstance(res, tuple) or not all(isinstance(b, tuple) for b in bars):
            continue
        task = PAIRS_MODE_TASKS[key[0]][1]
        splits = data(relaxed_set(key[0], relax), False)
        mean = mean_model(task, splits[0][1], splits[2][1], classes(task, splits[0][1]))
        bar = min((1.5 if len(key) == 2 else 2.0) * max(b[0] for b in bars), mean)
        if res[0] <= bar:
            out[key] = (reason, relax, res[0], bar)
    return out


def triples_mode(args, only):
    """N seeded random triples of the acting techniques of each task, each
    flagged against the mean/prior and 2x the worst of its three singles and
    three pairs."""
    rounds = QUICK_ROUNDS
    tasks = pick_tasks(PAIR_TASKS, args.tasks)
    t0 = time.perf_counter()
    singles, single_res, acting = single_stage(tasks, only, rounds, args.jobs)
    rng = np.random.default_rng(args.seed)
    fits, jobs, triples = {}, [], []  # fits: (task, settings, cat) -> job index

    def job_for(t, members):
        combined = combine(members)
        if combined is None:
            return None
        key = (t, settings_key(combined[0]), combined[1])
        if key not in fits:
            name, task, _ = PAIRS_MODE_TASKS[t]
            fits[key] = len(jobs)
            jobs.append((name, task, combined[1], combined[0], rounds))
        return fits[key]

    for t in tasks:
        pool, drawn = acting[t], set()
        for _ in range(50 * args.triples):
            if len(drawn) >= args.triples or len(pool) < 3:
                break
            idx = tuple(sorted(int(i) for i in rng.choice(len(pool), 3, replace=False)))
            members = [pool[i] for i in idx]
            if idx in drawn or combine(members) is None:
                continue
            drawn.add(idx)
            pair_jobs = [job_for(t, [members[a], members[b]]) for a, b in ((0, 1), (0, 2), (1, 2))]
            triples.append((t, [m[0] for m in members], job_for(t, members), pair_jobs))
    t1 = time.perf_counter()
    print(f"{len(singles)} single fits took {t1 - t0:.0f} s; fitting {len(triples)} triples "
          f"({len(jobs)} pair and triple fits)", file=sys.stderr)
    results = run_pool(jobs, args.jobs)
    print(f"triples: {len(triples)} triples drawn with seed {args.seed} ({len(jobs)} pair and triple fits, "
          f"{time.perf_counter() - t1:.0f} s wall, {args.jobs} jobs); {rounds} rounds\n")
    mean, n_flagged, n_refused, inherited = task_means(tasks), 0, 0, []

    def worst_part(t, labels, pair_jobs):
        parts = [single_res[(t, lab)] for lab in labels] + [results[j] for j in pair_jobs]
        failed = [p for p in parts if isinstance(p, str) and not refused(p)]
        return max((p[0] for p in parts if isinstance(p, tuple)), default=float("nan")), failed

    # Triples past the mean/prior (with no part past it) are fitted again early-stopped.
    past_rows, past_jobs = [], []
    for t, labels, whole, pair_jobs in triples:
        res = results[whole]
        if isinstance(res, tuple) and not res[0] <= mean[t] and worst_part(t, labels, pair_jobs)[0] <= mean[t]:
            past_rows.append((t, " + ".join(labels), res[0]))
            past_jobs.append(jobs[whole])
    stopped, overfit = split_overfitting(past_rows, past_jobs, mean, args.jobs)

    print(f"  {'task':12s} {'triple':96s} {'metric':>10s} {'worst':>10s}  flag")
    for t, labels, whole, pair_jobs in triples:
        res = results[whole]
        if refused(res):
            n_refused += 1
            continue
        worst, failed = worst_part(t, labels, pair_jobs)
        key = (t, " + ".join(labels))
        if isinstance(res, str):
            flags = [res]
        else:
            # Past the mean only because a part already is: shown apart.
            if not res[0] <= mean[t] and not worst <= mean[t]:
                inherited.append((t, labels, res[0], worst))
            flags = ([f"WORSE THAN MEAN (early-stopped {num(stopped[key], 10, 4).strip()})"]
                     if key in stopped else []) + (
                [f"{num(res[0] / worst, 7, 2)}x WORST PART"] if res[0] > 2 * worst else [])
        flags += [f"a pair failed: {f}" for f in failed]
        if flags:
            n_flagged += 1
            shown = num(res[0], 10, 4) if isinstance(res, tuple) else ""
            print(f"  {t:12s} {' + '.join(labels):96s} {shown:>10s} {num(worst, 10, 4)}  {' '.join(flags)}")
    print(f"\n{n_flagged} triples flagged or failed; {n_refused} refused by a ValueError")
    print_overfitting("triples", 96, overfit)
    print(f"\n{len(inherited)} triples past the mean/prior with a part (single or pair) past it already:")
    for t, labels, metric, worst in inherited:
        print(f"  {t:12s} {' + '.join(labels):96s} {num(metric, 10, 4)} {num(worst, 10, 4)}")


def level(task, ytr, k):
    """The constant margin at the labels' level, one per class."""
    if task == "multiclass":
        prior = np.bincount(ytr.astype(int), minlength=k) / len(ytr)
        return np.log(np.maximum(prior, 1e-15))
    if task == "binary":
        p = ytr.mean()
        return np.array([math.log(p / (1 - p))])
    if task == "poisson":
        return np.array([math.log(ytr.mean())])
    return np.array([ytr.mean()])


def far_starts(task, at_level, k):
    """(label, margin) of the starts off the level: regression from 0 (on
    labels whose mean is far from it), the others 2 off the level either way
    (multiclass: alternating +2 / -2 over the classes, and the reverse)."""
    if task == R:
        return [("0", np.zeros(1))]
    if task == M:
        alt = FAR_OFFSET * (1 - 2 * (np.arange(k) % 2))
        return [("+-2", at_level + alt), ("-+2", at_level - alt)]
    return [("+2", at_level + FAR_OFFSET), ("-2", at_level - FAR_OFFSET)]


def far_mode(args, only):
    rounds = QUICK_ROUNDS if args.quick else ROUNDS
    tasks = pick_tasks(FAR_TASKS, args.tasks)
    rows, jobs = [], []  # rows: (task, label, start label, flat job index)
    for t in tasks:
        name, task = FAR_TASKS[t]
        ytr = data(name, False)[0][1]
        k = classes(task, ytr)
        at = level(task, ytr, k)
        starts = [("level", at)] + far_starts(task, at, k)
        techs = [("plain", {}, False)] + techniques_for(task, {}, name, only)
        for label, settings, cat in techs:
            for sl, margin in starts:
                rows.append((t, label, sl, len(jobs)))
                jobs.append((name, task, cat, settings, rounds, margin))
    t0 = time.perf_counter()
    results = run_pool(jobs, args.jobs)
    print(f"far starts: {len(jobs)} fits, {rounds} rounds, learning rate {LR}, seed {SEED}, "
          f"{time.perf_counter() - t0:.0f} s wall ({args.jobs} jobs)\n")
    print(f"{'task':16s} {'setting':42s} {'start':>5s} {'metric':>10s} {'level':>10s} {'/level':>7s}  flag")
    n_flagged, n_refused, at_level, mean = 0, 0, {}, {}
    for t, label, sl, j in rows:
        res = results[j]
        if t not in mean:
            name, task = FAR_TASKS[t]
            splits = data(name, False)
            mean[t] = mean_model(task, splits[0][1], splits[2][1], classes(task, splits[0][1]))
            if not args.flagged:
                print(f"{t:16s} {'mean/prior (' + task + ')':42s} {'':5s} {num(mean[t], 10, 4)}")
        if sl == "level":
            at_level[(t, label)] = res
        base = at_level[(t, label)]
        if refused(res) and refused(base):
            n_refused += 1  # the technique is refused for this task
            continue
        if isinstance(res, str):
            n_flagged += sl != "level" or not refused(res)
            print(f"{t:16s} {label:42s} {sl:>5s} {res}")
            continue
        flags = []
        if isinstance(base, tuple):
            ratio = res[0] / base[0] if base[0] > 0 else float("nan")
            if ratio > 1.5:
                flags.append("> 1.5x AT LEVEL")
        else:
            ratio = float("nan")
            flags.append("LEVEL FIT FAILED")
        # Worse than the mean only counts when the start made it so.
        if not res[0] <= mean[t] and isinstance(base, tuple) and base[0] <= mean[t]:
            flags.append("WORSE THAN MEAN")
        n_flagged += bool(flags)
        if flags or not args.flagged:
            print(f"{t:16s} {label:42s} {sl:>5s} {num(res[0], 10, 4)} "
                  f"{num(base[0], 10, 4) if isinstance(base, tuple) else '':>10s} {num(ratio, 7, 3)}  "
                  f"{' '.join(flags)}")
    print(f"\n{n_flagged} rows flagged or failed; {n_refused} fits refused by a ValueError at every start")


def main():
    args, only, mode = parse_args(__doc__.split("\n")[0])
    if mode in PROMISE_MODES:
        # The promise modes live in a script of their own: hand the run over.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "technique_promises.py")
        os.execv(sys.executable, [sys.executable, script] + sys.argv[1:])
    return MODE_RUNS[mode](args, only)


# Mechanisms that hold a single setting past the mean/prior on the sets of
# the default mode (the tiny ones most), by setting: [(reason, the settings
# that relax it)]. A row past the mean/prior is fitted again with each
# relaxation that applies; it is listed apart, with the reason, when a
# relaxed fit comes under the mean/prior and halves its distance to plain.
SWEEP_EXPLAINED = {
    "min_child_weight": [("a child needs 10 of hessian: on 60 rows (binary and per-class hessians at most 0.25 "
                          "a row) no split reaches it: the ensemble of root leaves stays a constant, which the leave-one-out "
                          "training-score update walks off the prior over the rounds",
                          dict(min_child_weight=1.0))],
}


def recheck_past_mean(past, plain, mean, rounds, n_jobs):
    """past: (name, label, task, cat, metric) of single rows past the
    mean/prior. Fits each early-stopped and with each relaxation of its
    mechanism. Returns, by (name, label, task): ("explained", reason,
    relaxation, metric), ("overfit", early-stopped metric) or ("past",
    early-stopped metric)."""
    stopped_jobs, relaxed_jobs, relaxed_rows = [], [], []
    for name, label, task, cat, metric in past:
        settings = resolve(SETTINGS[label], name, cat)
        stopped_jobs.append((name, task, cat, dict(settings, early_stopping_rounds=RECHECK_PATIENCE), rounds))
        for reason, relax in explanations_in(SWEEP_EXPLAINED, settings):
            relaxed_rows.append(((name, label, task), metric, reason, relax))
            relaxed_jobs.append((name, task, cat, dict(settings, **relax), rounds))
    results = run_pool(stopped_jobs + relaxed_jobs, n_jobs)
    out = {}
    for (name, label, task, _, _), res in zip(past, results):
        stopped = res[0] if isinstance(res, tuple) else float("nan")
        out[(name, label, task)] = ("overfit" if stopped <= mean[(name, task)] else "past", stopped)
    for (key, metric, reason, relax), res in zip(relaxed_rows, results[len(stopped_jobs):]):
        base = plain[(key[0], key[2])][0]
        if (isinstance(res, tuple) and res[0] <= mean[(key[0], key[2])] and res[0] - base <= 0.5 * (metric - base)
                and out[key][0] != "explained"):
            out[key] = ("explained", reason, relax, res[0])
    return out


def sweep_mode(args, only):
    """Every technique alone against the plain model and the mean/prior."""
    tasks = pick_tasks(dict.fromkeys(TASKS + list(TINY)), args.tasks)
    rounds = QUICK_ROUNDS if args.quick else ROUNDS
    rows, jobs = jobs_for(tasks, only, rounds)
    t0 = time.perf_counter()
    with ProcessPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        results = list(pool.map(run_one, jobs))
    plain, mean = {}, {}
    for (name, label, task, _, _), res in zip(rows, results):
        if label in ("plain", "poisson plain"):
            plain[(name, task)] = res
            splits = data(name, False)
            k = int(splits[0][1].max()) + 1 if task == "multiclass" else 1
            mean[(name, task)] = mean_model(task, splits[0][1], splits[2][1], k)
    # Rows past the mean/prior are fitted again, early-stopped and with their
    # mechanism relaxed, before the table is printed.
    past = [(name, label, task, cat, res[0]) for (name, label, task, _, cat), res in zip(rows, results)
            if isinstance(res, tuple) and not res[0] <= mean[(name, task)] and label not in ("plain", "poisson plain")
            and isinstance(plain[(name, task)], tuple)]
    recheck = recheck_past_mean(past, plain, mean, rounds, args.jobs) if past else {}
    print(f"{len(rows)} fits, {rounds} rounds, learning rate {LR}, seed {SEED}, "
          f"{time.perf_counter() - t0:.0f} s wall\n")
    print(f"{'data':12s} {'setting':42s} {'metric':>10s} {'/plain':>7s} {'time':>6s}  flag")
    same_as, n_flagged, n_same = {}, 0, 0
    for (name, label, task, _, cat), res in zip(rows, results):
        # A setting whose test predictions equal those of its base (plain,
        # or the marked code columns for the categorical rows) had no effect.
        if label == "cat_features" and isinstance(res, tuple):
            same_as[(name, task, True)] = res[2]
        key = (name, task)
        if label in ("plain", "poisson plain"):
            if isinstance(res, tuple):
                same_as[(name, task, False)] = res[2]
            if not args.flagged:
                print(f"{name:12s} {'mean/prior (' + task + ')':42s} {num(mean[key], 10, 4)}")
        if isinstance(res, str):
            n_flagged += 1
            print(f"{name:12s} {label:42s} {res}")
            continue
        base = plain.get(key)
        ratio = res[0] / base[0] if isinstance(base, tuple) and base[0] > 0 else float("nan")
        tratio = res[1] / base[1] if isinstance(base, tuple) and base[1] > 0 else float("nan")
        flags = []
        again = recheck.get((name, label, task))
        if not res[0] <= mean[key] and (again is None or again[0] == "past"):
            flags.append("WORSE THAN MEAN" + (f" (early-stopped {num(again[1], 10, 4).strip()})" if again else ""))
        if ratio > 1.5 and not (again and again[0] != "past"):
            flags.append("> 1.5x PLAIN")
        n_flagged += bool(flags)
        if label not in ("plain", "poisson plain", "cat_features") and res[2] == same_as.get((name, task, cat)):
            flags.append("(no effect)")
            n_same += 1
        if flags or not args.flagged:
            print(f"{name:12s} {label:42s} {num(res[0], 10, 4)} {num(ratio, 7, 3)} {tratio:6.2f}  "
                  f"{' '.join(flags)}")
    overfit = [(n, lab, t, m, recheck[(n, lab, t)][1]) for n, lab, t, _, m in past
               if recheck[(n, lab, t)][0] == "overfit"]
    explained = [(n, lab, t, m, recheck[(n, lab, t)]) for n, lab, t, _, m in past
                 if recheck[(n, lab, t)][0] == "explained"]
    print(f"\n{n_flagged} rows flagged or failed; {n_same} rows with test predictions identical to their base")
    print(f"\n{len(past)} rows past the mean/prior at {rounds} rounds; {len(overfit)} under it with early stopping "
          f"({RECHECK_PATIENCE} rounds on the evaluation rows), shown apart:")
    for n, lab, t, m, stopped in overfit:
        print(f"  {n:12s} {lab:42s} {num(m, 10, 4)} {num(stopped, 10, 4)}")
    print(f"{len(explained)} explained by their mechanism (the metric relaxed in brackets):")
    for n, lab, t, m, (_, reason, relax, metric) in explained:
        relaxed = ", ".join(f"{k}={v}" for k, v in relax.items())
        print(f"  {n:12s} {lab:42s} {num(m, 10, 4)}  {reason} [{relaxed}: {metric:.4g}]")


MODE_RUNS = {None: sweep_mode, "pairs": pairs_mode, "start": far_mode, "triples": triples_mode,
             "noiseless": noiseless_mode, "soft": soft_mode}

if __name__ == "__main__":
    main()
