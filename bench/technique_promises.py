"""The promise modes of the technique sweep: each checks, for every row of
its catalogue on every task it applies to, a promise the plain model keeps,
rather than comparing test metrics.

--weights   half the training rows get weight 0 (the others a weight in
            [0.5, 2)); refitting with garbage labels on the weight-0 rows
            (regression: -20y + 1000, poisson: 20y + 5, binary: flipped)
            must give the same test predictions. Then integer weights 1..3
            against the rows repeated that many times, on the plain
            depth-wise grower ("adaptive") where a row does not set the
            grower, since the default one's automatic split audit holds rows
            out by a per-row draw. Even the plain model is only close there:
            the bin edges, the bin cap of rows / 4 and the leaf ridge
            lambda / sqrt(rows) read row counts, and a different early split
            sends the later trees elsewhere. So each setting is compared on
            four draws of the weights, and flagged when the weighted model
            is off the repeated one in the same direction on every draw, by
            more than 10% and by more than three times the task's median gap
            on average: a weight handled wrongly pulls one way, a different
            but equally good tree does not. Only settings that draw no
            random numbers per row are compared (row sampling, folds,
            holdouts and permutations see a repeated row as several).
            Multiclass refuses weights, so it is left out.
--history   the last entry of val_loss_history() (the best one where early
            stopping cuts the model back) must equal the loss of the
            finished model on the evaluation rows; a second fit with
            early_stopping_rounds=10 must end with a model whose evaluation
            loss is the best entry. Rows of the passes that run after the
            rounds (n_refine, n_leaf_splits, the corrective refit, soft
            leaves, soft prediction, category offsets) are shown apart, as
            documented.
--binned    fit and fit_binned on a KorvaneDataset of the same arrays (and
            evaluation set; with sample weights for the single-output tasks)
            must give identical test predictions. Rows of the derived-feature
            phases that fit_binned skips are shown apart; fit_binned's
            refusals are counted.

Each prints the rows that break the promise and counts them. Tasks as in
--pairs but the tiny sets (--tasks picks them), 60 rounds.

Usage: run from the checkout after `pip install .`; for development,
PYTHONPATH=build/rel/python after a cmake build:
       python3 bench/technique_promises.py --weights | --history | --binned
           [--only NAME[,NAME..]] [--tasks diabetes,cancer,..] [--jobs 3]
(bench/techniques.py with the same arguments hands the run over to it).
"""
import math
import sys
import time

import numpy as np

import technique_catalogue as tc
import technique_data as td

# Settings that draw random numbers per row (or split rows into folds or
# holdouts, or permute the targets): a repeated row is not the same as a
# weighted one there.
ROW_RANDOM = {"subsample_rate", "use_bootstrap", "bagging_temperature", "goss_top_rate", "honest",
              "ordered_boost", "fold_ordered", "self_score_splits", "corrective_audit_fraction",
              "cat_fold_evidence", "ordered_ctr", "jit_ltso_enabled", "dart_rate",
              "cat_audit_strength", "corrective_block_refit", "signal_gate"}
# Passes that run after the rounds, which the history does not see.
AFTER_ROUNDS = {"n_refine", "n_leaf_splits", "corrective_block_refit", "soft_leaf_bandwidth",
                "soft_predict_bandwidth", "cat_offset_passes"}
# Derived-feature phases and binning choices that fit_binned skips.
FIT_ONLY = {"supervised_bins", "cat_fold_evidence", "auto_interactions", "auto_cat_interactions",
            "jit_ltso_enabled", "ordered_ctr"}
ROUNDS = tc.QUICK_ROUNDS
WEIGHT_DRAWS = 4
DATASET_KEYS = ("cat_features", "num_bins", "max_cat_bins", "split_pessimism")


def garbage(task, y):
    if task == "binary":
        return 1.0 - y
    if task == "poisson":
        return 20.0 * y + 5.0
    return -20.0 * y + 1000.0


def _weights_fit(name, task, cat, settings):
    (xtr, ytr), (xev, yev), (xte, yte) = td.data(name, cat)
    rng = np.random.default_rng(5)
    w = np.where(rng.random(len(ytr)) < 0.5, 0.0, rng.uniform(0.5, 2.0, len(ytr)))
    preds = []
    for labels in (ytr, np.where(w == 0, garbage(task, ytr), ytr)):
        m, _ = tc.model_for(name, task, cat, settings, xtr.shape[1])
        m.fit(xtr, labels, ROUNDS, eval_x=xev, eval_y=yev, sample_weight=w)
        preds.append(np.asarray(m.predict(xte)))
    scale = max(float(np.std(preds[0])), 1e-12)
    moved = float(np.max(np.abs(preds[1] - preds[0]))) / scale
    # Integer weights against repeated rows. The default grower's automatic
    # split audit holds rows out by a per-row draw (a repeated row can land
    # on both sides), so the comparison runs on the plain depth-wise grower
    # where the settings leave the grower alone.
    if "grow_policy" not in settings:
        settings = dict(settings, grow_policy="adaptive")
    if touches(settings, ROW_RANDOM):
        return moved, []
    draws = []
    for draw in range(WEIGHT_DRAWS):
        k = np.random.default_rng(100 + draw).integers(1, 4, len(ytr)).astype(np.float64)
        m, _ = tc.model_for(name, task, cat, settings, xtr.shape[1])
        m.fit(xtr, ytr, ROUNDS, eval_x=xev, eval_y=yev, sample_weight=k)
        weighted = td.metric(task, yte, np.asarray(m.predict(xte)), 1)
        rep = np.repeat(np.arange(len(ytr)), k.astype(int))
        m, _ = tc.model_for(name, task, cat, settings, xtr.shape[1])
        m.fit(np.ascontiguousarray(xtr[rep]), np.ascontiguousarray(ytr[rep]), ROUNDS, eval_x=xev, eval_y=yev)
        draws.append((weighted, td.metric(task, yte, np.asarray(m.predict(xte)), 1)))
    return moved, draws


def eval_loss(task, y, out, k, auc):
    if auc:
        order = np.argsort(out, kind="stable")
        ranks = np.empty(len(out))
        ranks[order] = np.arange(1, len(out) + 1)
        # mean rank of tied scores, as the engine's AUC takes them
        _, inv, counts = np.unique(out, return_inverse=True, return_counts=True)
        sums = np.bincount(inv, weights=ranks)
        ranks = sums[inv] / counts[inv]
        p = float((y > 0.5).sum())
        return 1.0 - (ranks[y > 0.5].sum() - p * (p + 1) / 2) / (p * (len(y) - p))
    if task == "multiclass":
        z = out.reshape(len(y), k)
        z = z - z.max(axis=1, keepdims=True)
        prob = np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)
        return float(-np.mean(np.log(np.clip(prob[np.arange(len(y)), y.astype(int)], 1e-15, 1.0))))
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-out)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    if task == "poisson":
        mu = np.maximum(out, 1e-15)
        return float(2 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)))
    return float(np.mean((y - out) ** 2))


def _history_fit(name, task, cat, settings):
    (xtr, ytr), (xev, yev), _ = td.data(name, cat)
    k = td.classes(task, ytr)
    out = []
    for extra in ({}, dict(early_stopping_rounds=10)):
        m, kw = tc.model_for(name, task, cat, dict(settings, **extra), xtr.shape[1])
        m.fit(xtr, ytr, ROUNDS, eval_x=xev, eval_y=yev)
        hist = list(m.val_loss_history())
        auc = str(kw.get("eval_metric", "auto")).lower() in ("auc", "1-auc", "roc_auc")
        loss = eval_loss(task, yev, np.asarray(m.predict(xev)), k, auc)
        # Early stopping cuts the model back to its best round unless every
        # tree is kept.
        cut = kw.get("early_stopping_rounds", 0) > 0 and not kw.get("keep_all_trees", False)
        out.append(((min(hist) if cut else hist[-1]) if hist else float("nan"), loss))
    return tuple(out)


def _binned_fit(name, task, cat, settings, weighted):
    import korvane
    (xtr, ytr), (xev, yev), (xte, _) = td.data(name, cat)
    given = {}
    if weighted:
        given["sample_weight"] = np.random.default_rng(5).uniform(0.0, 2.0, len(ytr))
    m, kw = tc.model_for(name, task, cat, settings, xtr.shape[1])
    m.fit(xtr, ytr, ROUNDS, eval_x=xev, eval_y=yev, **given)
    direct = np.asarray(m.predict(xte))
    ds = korvane.KorvaneDataset(xtr, ytr, eval_x=xev, eval_y=yev,
                                **{key: kw[key] for key in DATASET_KEYS if key in kw})
    m, _ = tc.model_for(name, task, cat, settings, xtr.shape[1])
    try:
        m.fit_binned(ds, ROUNDS, **given)
    except ValueError as e:
        return f"REFUSED: {str(e).splitlines()[0]}"
    binned = np.asarray(m.predict(xte))
    return float(np.max(np.abs(binned - direct))) if len(direct) else 0.0


# The pool's jobs: module-level functions, which pickle by name.
def weights_fit(job):
    return tc.attempt(_weights_fit, job)


def history_fit(job):
    return tc.attempt(_history_fit, job)


def binned_fit(job):
    return tc.attempt(_binned_fit, job)


def catalogue(tasks, only, kinds=None):
    """(task, label, fit arguments) of the plain model and every technique
    of each task."""
    rows = []
    for t in tasks:
        name, task, base = td.PAIR_TASKS[t]
        if kinds and task not in kinds:
            continue
        for label, settings, cat in [("plain", dict(base), False)] + tc.techniques_for(task, base, name, only):
            rows.append((t, label, (name, task, cat, settings)))
    return rows


def touches(settings, keys):
    return any(key in settings and settings[key] not in (False, 0, 0.0, "") for key in keys)


def report(title, rows, verdicts, t0):
    flagged = [(t, label, text) for (t, label, _), (bad, text) in zip(rows, verdicts) if bad]
    print(f"{title}: {len(rows)} rows, {ROUNDS} rounds, {time.perf_counter() - t0:.0f} s wall\n")
    for t, label, text in flagged:
        print(f"  {t:12s} {label:48s} {text}")
    print(f"\n{len(flagged)} rows break the promise")
    return flagged


def weights_mode(args, only):
    tasks = tc.pick_tasks(td.PAIR_TASKS, args.tasks)
    rows = catalogue(tasks, only, kinds=("regression", "binary", "poisson"))
    t0 = time.perf_counter()
    results = tc.run_pool([r[2] for r in rows], args.jobs, weights_fit, 2)
    def gaps_of(draws):
        return [(w - r) / max(abs(r), 1e-12) for w, r in draws]

    # The typical gap of a task: the median over its settings of the mean
    # size of their gaps.
    per_task = {}
    for (t, label, _), res in zip(rows, results):
        if isinstance(res, tuple) and res[1]:
            per_task.setdefault(t, []).append(float(np.mean(np.abs(gaps_of(res[1])))))
    typical = {t: float(np.median(g)) for t, g in per_task.items()}
    def one_way_past(t, draws):
        g = gaps_of(draws)
        bar = max(0.10, 3 * typical.get(t, 0.0))
        return (all(v > 0 for v in g) or all(v < 0 for v in g)) and not abs(float(np.mean(g))) <= bar

    def shown(draws):
        return ", ".join(f"{w:.4g}/{r:.4g}" for w, r in draws)

    # A row whose weighted fit pulls one way is fitted again without the
    # ridge: the leaf ridges count rows (lambda / sqrt(n), and lambda *
    # max(10 / n, 1) in the robust leaf estimators), as documented, so a
    # gap that closes there is the row count's, not a weight mishandled.
    suspects = [i for i, ((t, _, (_, _, _, settings)), res) in enumerate(zip(rows, results))
                if isinstance(res, tuple) and res[1] and one_way_past(t, res[1])
                and "lambda_reg" not in settings]
    ridgeless = tc.run_pool([(n, task, cat, dict(settings, lambda_reg=0.0))
                             for n, task, cat, settings in (rows[i][2] for i in suspects)],
                            args.jobs, weights_fit, 1)
    ridgeless = dict(zip(suspects, ridgeless))
    verdicts, n_refused, counted = [], 0, []
    for i, ((t, label, (_, _, _, settings)), res) in enumerate(zip(rows, results)):
        if isinstance(res, str):
            refused = tc.refused(res)
            n_refused += refused
            verdicts.append((not refused, res))
            continue
        moved, draws = res
        flags = []
        if not moved <= 1e-9:
            flags.append(f"weight-0 rows move the predictions by {moved:.3g} sd")
        if draws and one_way_past(t, draws):
            text = (f"integer weights against repeated rows, every draw one way: {shown(draws)} "
                    f"(typical gap {typical.get(t, float('nan')):.1%})")
            alt = ridgeless.get(i)
            if isinstance(alt, tuple) and alt[1] and not one_way_past(t, alt[1]):
                counted.append((t, label, f"{text}; lambda_reg 0: {shown(alt[1])}"))
            else:
                flags.append(text)
        verdicts.append((bool(flags), "; ".join(flags)))
    report("weights", rows, verdicts, t0)
    print(f"\n{len(counted)} rows whose gap closes with lambda_reg 0 (the leaf ridges count rows):")
    for t, label, text in counted:
        print(f"  {t:12s} {label:48s} {text}")
    print(f"{n_refused} rows refuse sample weights with a ValueError")


def history_mode(args, only):
    tasks = tc.pick_tasks(td.PAIR_TASKS, args.tasks)
    rows = catalogue(tasks, only)
    t0 = time.perf_counter()
    results = tc.run_pool([r[2] for r in rows], args.jobs, history_fit, 2)
    verdicts, documented = [], []
    for (t, label, (_, _, _, settings)), res in zip(rows, results):
        if isinstance(res, str):
            verdicts.append((not tc.refused(res), res))
            continue
        (last, loss), (best, stopped) = res
        flags = []
        if not math.isclose(last, loss, rel_tol=1e-7, abs_tol=1e-12):
            flags.append(f"entry {last:.6g}, model {loss:.6g}")
        if not math.isclose(best, stopped, rel_tol=1e-7, abs_tol=1e-12):
            flags.append(f"early stopped: best entry {best:.6g}, model {stopped:.6g}")
        if flags and touches(settings, AFTER_ROUNDS):
            documented.append((t, label, "; ".join(flags)))
            flags = []
        verdicts.append((bool(flags), "; ".join(flags)))
    report("history", rows, verdicts, t0)
    print(f"\n{len(documented)} rows of passes after the rounds, which the history does not see:")
    for t, label, text in documented:
        print(f"  {t:12s} {label:48s} {text}")


def binned_mode(args, only):
    tasks = tc.pick_tasks(td.PAIR_TASKS, args.tasks)
    rows = []
    for t, label, job in catalogue(tasks, only):
        rows.append((t, label, job + (False,)))
        if job[1] != "multiclass":
            rows.append((t, label + " (weighted)", job + (True,)))
    t0 = time.perf_counter()
    results = tc.run_pool([r[2] for r in rows], args.jobs, binned_fit, 2)
    verdicts, documented, refusals = [], [], {}
    for (t, label, (_, _, _, settings, _)), res in zip(rows, results):
        if isinstance(res, str) and res.startswith("REFUSED"):
            refusals.setdefault(res[:110], []).append(f"{t}: {label}")
            verdicts.append((False, ""))
            continue
        if isinstance(res, str):
            verdicts.append((not tc.refused(res), res))
            continue
        bad = not res == 0.0
        if bad and touches(settings, FIT_ONLY):
            documented.append((t, label, f"max difference {res:.3g}"))
            bad = False
        verdicts.append((bad, f"max difference {res:.3g}"))
    report("fit against fit_binned", rows, verdicts, t0)
    print(f"\n{len(documented)} rows of derived-feature phases that fit_binned skips:")
    for t, label, text in documented:
        print(f"  {t:12s} {label:48s} {text}")
    print(f"\n{sum(len(v) for v in refusals.values())} rows refused by fit_binned:")
    for msg, which in sorted(refusals.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(which):5d}  {msg}  (e.g. {which[0]})")


def main():
    args, only, mode = tc.parse_args(__doc__.split("\n")[0])
    if mode not in tc.PROMISE_MODES:
        sys.exit("choose --weights, --history or --binned; the other modes run from bench/techniques.py")
    return globals()[mode + "_mode"](args, only)


if __name__ == "__main__":
    main()
