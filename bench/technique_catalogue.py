"""The catalogue of the technique sweep: every technique's settings and the
tasks it applies to, and how one row of it is fitted and scored. Shared by
bench/techniques.py and bench/technique_promises.py."""
import argparse
import hashlib
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from technique_data import B, M, R, cat_flags, classes, data, kind_of, metric

ROUNDS, QUICK_ROUNDS, LR, SEED = 300, 60, 0.1, 7
BASE = dict(learning_rate=LR, seed=SEED)
RB, RBM, BM = (R, B), (R, B, M), (B, M)


# Each technique: (label, settings, kinds it applies to, uses the code columns).
# A settings entry may be a function of (task name, training data) for values
# that depend on the feature count or the target scale.
def _ystd(t, x, y):
    return float(np.std(y)) if kind_of(t) == "regression" else 1.0


TECHNIQUES = [
    ("max_depth 3", dict(max_depth=3), RBM, False),
    ("max_depth 10", dict(max_depth=10), RBM, False),
    ("num_bins 16", dict(num_bins=16), RBM, False),
    ("lambda_reg 10", dict(lambda_reg=10.0), RBM, False),
    # The other end: no regularisation at all, which "binary" and
    # "multiclass" training margins have only lambda_reg to hold back.
    ("lambda_reg 0 + min_child_weight 0", dict(lambda_reg=0.0, min_child_weight=0.0), RBM, False),
    ("gamma 1", dict(gamma=1.0), RBM, False),
    ("min_child_weight 10", dict(min_child_weight=10.0), RBM, False),
    ("l1_reg 1", dict(l1_reg=1.0), RBM, False),
    ("subsample_rate 0.7", dict(subsample_rate=0.7), RBM, False),
    ("subsample 0.7 + use_bootstrap", dict(subsample_rate=0.7, use_bootstrap=True), RBM, False),
    ("use_bootstrap", dict(use_bootstrap=True), RBM, False),
    ("colsample_bytree 0.5", dict(colsample_bytree=0.5), RBM, False),
    ("colsample_bylevel 0.5", dict(colsample_bylevel=0.5), RBM, False),
    ("grow_policy leafwise", dict(grow_policy="leafwise"), RBM, False),
    ("leafwise max_leaves 16", dict(grow_policy="leafwise", max_leaves=16), RBM, False),
    ("max_leaves 16", dict(max_leaves=16), RBM, False),
    ("grow_policy trunk1_balanced", dict(grow_policy="trunk1_balanced"), RBM, False),
    ("grow_policy oblivious", dict(grow_policy="oblivious"), RBM, False),
    ("grow_policy adaptive", dict(grow_policy="adaptive"), RBM, False),
    ("vertical_init", dict(vertical_init=True), RBM, False),
    ("vertical_init cycles 4", dict(vertical_init=True, vertical_init_cycles=4), RBM, False),
    ("base_score 0.5", dict(base_score=0.5), RB, False),
    ("n_refine 2", dict(n_refine=2), RBM, False),
    ("n_refine 2 refine_alpha 0.5", dict(n_refine=2, refine_alpha=0.5), RBM, False),
    ("n_leaf_splits 2", dict(n_leaf_splits=2), RBM, False),
    ("n_refine 1 refine_every 50", dict(n_refine=1, refine_every=50), RBM, False),
    ("early_stopping_rounds 30", dict(early_stopping_rounds=30), RBM, False),
    ("early_stop 30 + keep_all_trees", dict(early_stopping_rounds=30, keep_all_trees=True), RBM, False),
    ("eval_metric auc", dict(eval_metric="auc"), (B,), False),
    ("honest", dict(honest=True), RBM, False),
    ("honest fraction 0.3", dict(honest=True, honest_fraction=0.3), RBM, False),
    ("honest + honest_arbitration", dict(honest=True, honest_arbitration=True), RBM, False),
    ("feature_gain_prior ramp", lambda t, x, y: dict(
        feature_gain_prior=list(np.linspace(0.5, 1.5, x.shape[1]))), RBM, False),
    ("thermal 0.1", dict(thermal=0.1), RBM, False),
    ("thermal 1", dict(thermal=1.0), RBM, False),
    ("thermal 1 n_exp 1 depth_gamma 0.5",
     dict(thermal=1.0, thermal_n_exp=1.0, thermal_depth_gamma=0.5), RBM, False),
    ("stein_leaves", dict(stein_leaves=True), RBM, False),
    ("stein_levels", dict(stein_levels=True), RBM, False),
    ("n_trees_per_round 2", dict(n_trees_per_round=2), RBM, False),
    ("n_trees_per_round 4", dict(n_trees_per_round=4), RBM, False),
    ("grad_clip 1 sd", lambda t, x, y: dict(grad_clip=1.0 * _ystd(t, x, y)), RBM, False),
    ("random_strength 1", dict(random_strength=1.0), RBM, False),
    ("bagging_temperature 1", dict(bagging_temperature=1.0), RBM, False),
    ("huber_delta 1 sd", lambda t, x, y: dict(huber_delta=_ystd(t, x, y)), (R,), False),
    ("monotone_constraints", lambda t, x, y: dict(monotone_constraints=(
        [0, 0, 1] + [0] * 7 if t == "diabetes" else [0, 0, 0, 1] + [0] * (x.shape[1] - 4))), (R,), False),
    ("leaf_linear", dict(leaf_linear=True), RBM, False),
    ("leaf_quadratic", dict(leaf_quadratic=True), RBM, False),
    ("leaf_linear + leaf_quadratic", dict(leaf_linear=True, leaf_quadratic=True), RBM, False),
    ("leaf_correction 1", dict(leaf_correction=1), RBM, False),
    ("leaf_correction 2", dict(leaf_correction=2), RBM, False),
    ("grad_momentum 0.5", dict(grad_momentum=0.5), RBM, False),
    ("gain_penalty 1", dict(gain_penalty=1.0), RBM, False),
    ("split_pessimism 1", dict(split_pessimism=1.0), RBM, False),
    ("split_contrast_penalty 1", dict(split_contrast_penalty=1.0), RBM, False),
    ("signal_gate 1", dict(signal_gate=1.0), RBM, False),
    ("supervised_bins", dict(supervised_bins=True), RBM, False),
    ("fold_ordered 4", dict(fold_ordered=4), RBM, False),
    ("self_score_splits", dict(self_score_splits=True), RBM, False),
    ("hetero_trees", dict(hetero_trees=True), RBM, False),
    ("hetero_trees 3 per round", dict(hetero_trees=True, n_trees_per_round=3), RBM, False),
    ("dart_rate 0.1", dict(dart_rate=0.1), RBM, False),
    ("dart_rate 0.5", dict(dart_rate=0.5), RBM, False),
    ("max_delta_step 0.5", dict(max_delta_step=0.5), RBM, False),
    ("main_effect_interval 5", dict(main_effect_interval=5), RBM, False),
    ("main_effect_interval 5 depth 2", dict(main_effect_interval=5, main_effect_depth=2), RBM, False),
    ("cyclic_features", dict(cyclic_features=True), RBM, False),
    ("cyclic max 3 per round", dict(cyclic_features=True, cyclic_max_features_per_round=3), RBM, False),
    ("cyclic + adaptive_cyclic_order", dict(cyclic_features=True, adaptive_cyclic_order=True), RBM, False),
    ("cyclic + partner_features", dict(cyclic_features=True, cyclic_partner_features=True), RBM, False),
    ("cyclic + partner ratio 1 bins 4", dict(cyclic_features=True, cyclic_partner_features=True,
                                             cyclic_partner_min_pressure_ratio=1.0,
                                             cyclic_partner_bins=4), RBM, False),
    ("cyclic + feature_reuse", dict(cyclic_features=True, cyclic_feature_reuse=True), RBM, False),
    ("cyclic + revisit_trees 2", dict(cyclic_features=True, cyclic_revisit_trees=2), RBM, False),
    ("auto_interactions", dict(auto_interactions=True), RBM, False),
    ("auto_interactions max 5", dict(auto_interactions=True, max_interaction_features=5), RBM, False),
    ("lambda_schedule 1", dict(lambda_schedule=1.0), RBM, False),
    ("extra_trees", dict(extra_trees=True), RBM, False),
    ("label_smooth 0.1", dict(label_smooth=0.1), BM, False),
    ("multi_output_tree", dict(multi_output_tree=True), (M,), False),
    ("multiclass_pair_sequence", dict(multiclass_pair_sequence=True), (M,), False),
    ("multiclass_coupled_leaves", dict(multiclass_coupled_leaves=True), (M,), False),
    ("multi_output + coupled_leaves", dict(multi_output_tree=True, multiclass_coupled_leaves=True), (M,), False),
    ("multi_output + ncl_lambda 0.5, 2 trees/round", dict(multi_output_tree=True, ncl_lambda=0.5,
                                                          n_trees_per_round=2), (M,), False),
    ("multi_output + ncl_lambda 0.5, 4 trees/round", dict(multi_output_tree=True, ncl_lambda=0.5,
                                                          n_trees_per_round=4), (M,), False),
    ("class_weights 1,2..", lambda t, x, y: dict(
        class_weights=[1.0 + (c % 2) for c in range(int(y.max()) + 1)]), BM, False),
    ("honest + complement_debias 1", dict(honest=True, complement_debias_mode=1), RBM, False),
    ("honest + complement_debias 3", dict(honest=True, complement_debias_mode=3), RBM, False),
    ("phase_schedule 0.3:2,0.6:4", dict(phase_schedule="0.3:2,0.6:4"), RBM, False),
    ("ncl_lambda 0.5 (2 trees/round)", dict(ncl_lambda=0.5, n_trees_per_round=2), RBM, False),
    ("ncl_lambda 0.5 (4 trees/round)", dict(ncl_lambda=0.5, n_trees_per_round=4), RBM, False),
    ("adaptive_root_anchor", dict(adaptive_root_anchor=True), RBM, False),
    ("sparse_oblique_splits", dict(sparse_oblique_splits=True), RBM, False),
    ("interval_splits", dict(interval_splits=True), RBM, False),
    ("adam_beta2 0.9", dict(adam_beta2=0.9), RBM, False),
    ("ortho_alpha 0.5", dict(ortho_alpha=0.5), RBM, False),
    ("ortho_alpha 2", dict(ortho_alpha=2.0), RBM, False),
    ("split_criterion rank", dict(split_criterion="rank"), RBM, False),
    ("split_criterion sign", dict(split_criterion="sign"), RBM, False),
    ("split_criterion auc", dict(split_criterion="auc"), (B,), False),
    ("rank_mix_alpha 0.5", dict(rank_mix_alpha=0.5), (B,), False),
    ("rank_mix 0.5 start 0.5", dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.5), (B,), False),
    ("rank_mix 0.5 temperature 4", dict(rank_mix_alpha=0.5, rank_pair_temperature=4.0), (B,), False),
    ("binary_focus_gamma 2", dict(binary_focus_gamma=2.0), (B,), False),
    ("binary_focus 2 end 0.5", dict(binary_focus_gamma=2.0, binary_focus_end_frac=0.5), (B,), False),
    ("residual_focus_alpha 1", dict(residual_focus_alpha=1.0), RB, False),
    ("residual_focus 1 max_scale 4", dict(residual_focus_alpha=1.0, residual_focus_max_scale=4.0), RB, False),
    ("residual_focus 1 split", dict(residual_focus_alpha=1.0, residual_focus_mode="split"), RB, False),
    ("residual_focus 1 hessian true", dict(residual_focus_alpha=1.0, residual_focus_hessian_mode="true"), RB, False),
    ("residual_focus 1 hessian raw", dict(residual_focus_alpha=1.0, residual_focus_hessian_mode="raw"), RB, False),
    ("residual_focus 1 redescend 2", dict(residual_focus_alpha=1.0, residual_focus_redescend_tau=2.0), RB, False),
    ("feature_view_groups 0,1,2", lambda t, x, y: dict(
        feature_view_groups=[f % 3 for f in range(x.shape[1])]), RBM, False),
    ("leaf_trim_pct 0.1", dict(leaf_trim_pct=0.1), RBM, False),
    ("leaf_median", dict(leaf_median=True), RBM, False),
    ("leaf_median_blend 0.5", dict(leaf_median_blend=0.5), RBM, False),
    ("leaf_mad_clip 3", dict(leaf_mad_clip=3.0), RBM, False),
    ("leaf_adaptive_blend_kappa 1", dict(leaf_adaptive_blend_kappa=1.0), RBM, False),
    ("ordered_boost", dict(ordered_boost=True), RBM, False),
    ("ordered_boost + subsample 0.7", dict(ordered_boost=True, subsample_rate=0.7), RBM, False),
    ("goss 0.2/0.1", dict(goss_top_rate=0.2, goss_other_rate=0.1), RBM, False),
    ("corrective_block_refit", dict(corrective_block_refit=True), RB, False),
    ("corrective 4 blocks lambda 10 blend 0.5", dict(corrective_block_refit=True, corrective_blocks=4,
                                                     corrective_lambda=10.0, corrective_blend=0.5), RB, False),
    ("corrective audit 0.2", dict(corrective_block_refit=True, corrective_audit_fraction=0.2), RB, False),
    ("leaf_eb", dict(leaf_eb=True), RBM, False),
    ("leaf_eb min 20 scale 2", dict(leaf_eb=True, leaf_eb_min_trees=20, leaf_eb_scale=2.0), RBM, False),
    ("leaf_sibling_smooth 0.2", dict(leaf_sibling_smooth=0.2), RBM, False),
    ("hierarchical_shrinkage 1", dict(hierarchical_shrinkage=1.0), RBM, False),
    ("hierarchical_shrinkage 10", dict(hierarchical_shrinkage=10.0), RBM, False),
    ("adaptive_leaf_experts", dict(adaptive_leaf_experts=True), RBM, False),
    ("expert_leaf_admission", dict(expert_leaf_admission=True), RBM, False),
    ("expert_leaf_admission min 16", dict(expert_leaf_admission=True, expert_min_leaf=16), RBM, False),
    ("newton_decrement_cap 1", dict(newton_decrement_cap=1.0), RBM, False),
    ("lookahead_alpha 0.5", dict(lookahead_alpha=0.5), RBM, False),
    ("sign_confidence_gamma 1", dict(sign_confidence_gamma=1.0), RBM, False),
    ("soft_predict_bandwidth 0.5", dict(soft_predict_bandwidth=0.5), RBM, False),
    ("soft_leaf_bandwidth 0.5", dict(soft_leaf_bandwidth=0.5), RBM, False),
    ("soft_leaf_bandwidth 0.5 passes 3", dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=3), RBM, False),
    ("soft_leaf_bandwidth -1", dict(soft_leaf_bandwidth=-1.0), RBM, False),
    ("leaf_var_shrink 1", dict(leaf_var_shrink=1.0), RBM, False),
    ("jensen_train_temp 2", dict(jensen_train_temp=2.0), RBM, False),
    ("jit_ltso_enabled", dict(jit_ltso_enabled=True), RBM, False),
    # categorical settings, on the data with two code columns
    ("cat_features", dict(), RBM, True),
    ("cat_smooth 10", dict(cat_smooth=10.0), RBM, True),
    ("cat_lookup_smooth 10", dict(cat_lookup_smooth=10.0), RBM, True),
    ("adaptive_cat_lookup_smooth", dict(adaptive_cat_lookup_smooth=True), RBM, True),
    ("max_cat_bins 4", dict(max_cat_bins=4), RBM, True),
    ("cat_audit_strength 1", dict(cat_audit_strength=1.0), RBM, True),
    ("cat_fold_evidence", dict(cat_fold_evidence=True), RBM, True),
    ("cat_fold_evidence smooth 5 no demote",
     dict(cat_fold_evidence=True, cfe_smooth=5.0, cfe_demote_raw=False, cfe_max_pairs=4,
          cfe_max_triples=2, cfe_max_quads=1, cfe_demote_min_card=2), RBM, True),
    ("auto_cat_interactions", dict(auto_cat_interactions=True), RBM, True),
    ("cat_offset_smooth 10 passes 2", dict(cat_offset_smooth=10.0, cat_offset_passes=2), RBM, True),
    ("jit_catpair_enabled", dict(jit_catpair_enabled=True), RBM, True),
    ("jit_catpair small nodes", dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32,
                                     jit_catpair_top_k=3, jit_catpair_k_buckets=4,
                                     jit_catpair_max_node_depth=3, jit_catpair_gain_margin=1.0),
     RBM, True),
]
# Poisson on diabetes (a positive target): its own plain and mean rows.
POISSON = [
    ("poisson plain", dict()),
    ("poisson n_refine 2", dict(n_refine=2)),
    ("poisson n_leaf_splits 2", dict(n_leaf_splits=2)),
    ("poisson leaf_linear", dict(leaf_linear=True)),
    ("poisson vertical_init", dict(vertical_init=True)),
    ("poisson dart_rate 0.1", dict(dart_rate=0.1)),
]

# Jobs name their settings by label: functions do not cross to the pool.
SETTINGS = {label: s for label, s, _, _ in TECHNIQUES}
SETTINGS.update(POISSON)
SETTINGS["plain"] = {}
assert len(SETTINGS) == len(TECHNIQUES) + len(POISSON) + 1, "labels must be unique"


def resolve(settings, name, cat):
    """A technique's settings as a plain dict (the functions of the data
    are called on the training part)."""
    if callable(settings):
        (xtr, ytr) = data(name, cat)[0]
        settings = settings(name, xtr, ytr)
    return dict(settings)


def model_for(name, task, cat, settings, n_columns):
    """An unfitted model of `settings` over the base settings for a fit on
    set `name`, and the keyword arguments it was built with."""
    import korvane
    kw = dict(BASE, task=task)
    kw.update(settings)
    kw.update(cat_flags(name, cat, n_columns))
    return korvane.KorvaneModel(**kw), kw


def attempt(fn, job):
    """Runs one job, turning a failure into its text: a refused setting or
    an internal fault is a row of the report, not the end of the sweep."""
    try:
        return fn(*job)
    except BaseException as e:  # noqa: B036 (internal faults are BaseException)
        if isinstance(e, KeyboardInterrupt):
            raise
        return f"ERROR: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"


def fit_predict(name, task, cat, settings, rounds, start=None, repeat=1):
    """One fit of `settings` over the base settings on data set `name`:
    returns (test metric, best fit seconds of `repeat`, hash of the test
    predictions) or the error text. `start` is a constant margin per row
    (one per class for "multiclass"; on the log scale for "poisson") given as
    init_score to the training, evaluation and test rows alike."""
    return attempt(_fit_predict, (name, task, cat, settings, rounds, start, repeat))


def _fit_predict(name, task, cat, settings, rounds, start, repeat):
    (xtr, ytr), (xev, yev), (xte, yte) = data(name, cat)
    k = classes(task, ytr)
    init = {}
    if start is not None:
        margin = np.asarray(start, dtype=np.float64)
        init = dict(init_score=np.tile(margin, len(ytr)), eval_init_score=np.tile(margin, len(yev)))
    seconds = float("inf")
    for _ in range(repeat):
        model, _ = model_for(name, task, cat, settings, xtr.shape[1])
        t0 = time.perf_counter()
        model.fit(xtr, ytr, rounds, eval_x=xev, eval_y=yev, **init)
        seconds = min(seconds, time.perf_counter() - t0)
    if start is None:
        pred = np.asarray(model.predict(xte))
    else:
        pred = np.asarray(model.predict(xte, init_score=np.tile(margin, len(yte))))
    return metric(task, yte, pred, k), seconds, hashlib.sha1(pred.tobytes()).hexdigest()


def run_one(job):
    """One fit of the single-setting sweep, its settings named by label."""
    name, label, task, cat, rounds = job
    # The plain fit is the time base: its best of two leaves out the
    # first-fit costs of a fresh process.
    return fit_predict(name, task, cat, resolve(SETTINGS[label], name, cat), rounds,
                       repeat=2 if label.endswith("plain") else 1)


def run_fit(job):
    """One fit of the combination or far-start modes: fit_predict's arguments."""
    return fit_predict(*job)


def num(v, width, digits):
    """Fixed notation, or exponent notation for the runaway values."""
    return f"{v:{width}.{digits}f}" if abs(v) < 10 ** (width - digits - 2) else f"{v:{width}.{digits - 1}e}"


def jobs_for(tasks, only, rounds):
    rows = []  # (task name, label, metric task, settings, cat)
    for name in tasks:
        kind = kind_of(name)
        rows.append((name, "plain", kind, {}, False))
        for label, settings, kinds, cat in TECHNIQUES:
            # poisson sets take the regression techniques
            if (R if kind == "poisson" else kind) in kinds and (not only or any(o in label for o in only)):
                rows.append((name, label, kind, settings, cat))
        if name == "diabetes":
            for label, settings in POISSON:
                if label == "poisson plain" or not only or any(o in label for o in only):
                    rows.append((name, label, "poisson", settings, False))
    return rows, [(n, lab, t, c, rounds) for n, lab, t, _, c in rows]


# Refinement every few rounds, which the single-setting rows only reach once
# (every 50 rounds): the modes add it to the techniques they walk.
EXTRA = [("refine_every 5", dict(refine_every=5), RBM, False)]


def techniques_for(task, base, name, only):
    """(label, settings over base, cat) of the techniques that apply to a
    task, leaving out those that base already holds and repeats of the same
    settings."""
    kind = R if task == "poisson" else task
    out, seen = [], set()
    for label, settings, kinds, cat in TECHNIQUES + EXTRA:
        if kind not in kinds or (only and not any(o in label for o in only)):
            continue
        merged = dict(base, **resolve(settings, name, cat))
        key = (settings_key(merged), cat)
        if (merged == base and not cat) or key in seen:
            continue
        seen.add(key)
        out.append((label, merged, cat))
    return out


def settings_key(settings):
    return repr(sorted(settings.items()))


def refused(res):
    """A refusal of the settings, as opposed to a diverged or failed fit."""
    return (isinstance(res, str) and res.startswith("ERROR: ValueError")
            and not any(w in res for w in ("non-finite", "overflow", "infinite")))


def run_pool(jobs, n_jobs, fn=None, chunksize=4):
    # Fits differ in cost by two orders: a seeded shuffle spreads the slow
    # ones over the workers, small chunks keep the pipes busy.
    order = np.random.default_rng(0).permutation(len(jobs))
    results = [None] * len(jobs)
    with ProcessPoolExecutor(max_workers=max(n_jobs, 1)) as pool:
        for i, res in zip(order, pool.map(fn or run_fit, [jobs[i] for i in order], chunksize=chunksize)):
            results[i] = res
    return results


def pick_tasks(table, wanted):
    names = [t for t in wanted.split(",") if t] if wanted else list(table)
    for t in names:
        if t not in table:
            sys.exit(f"unknown task {t!r}; choose from {','.join(table)}")
    return names




def combine(members):
    """The settings of several techniques together, or None when two of them
    set one setting to different values."""
    cat = any(c for _, _, c in members)
    merged = {}
    for _, settings, c in members:
        if cat and not c:
            settings = with_code_columns(settings)
        if any(merged[key] != settings[key] for key in merged.keys() & settings.keys()):
            return None
        merged.update(settings)
    return merged, cat


# Per-column settings of a technique sized without the two code columns of
# the categorical rows, and what those columns take when it joins one.
CODE_COLUMN_ENTRIES = {"monotone_constraints": lambda n: [0, 0],
                       "feature_gain_prior": lambda n: [1.0, 1.0],
                       "feature_view_groups": lambda n: [n % 3, (n + 1) % 3]}


def with_code_columns(settings):
    out = dict(settings)
    for key, extra in CODE_COLUMN_ENTRIES.items():
        if key in out and len(out[key]) > 0:
            out[key] = list(out[key]) + extra(len(out[key]))
    return out



# The modes of the sweep; the promise modes run in bench/technique_promises.py.
PROMISE_MODES = ("weights", "history", "binned")
MODES = ("pairs", "start", "triples", "noiseless", "soft") + PROMISE_MODES


def parse_args(description):
    """The options both scripts take: returns (arguments, --only names, the
    mode or None for the single-setting sweep)."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--with", dest="with_", default="")
    ap.add_argument("--tasks", default="")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--flagged", action="store_true")
    ap.add_argument("--pairs", action="store_true")
    ap.add_argument("--start", choices=["far"])
    ap.add_argument("--triples", type=int, default=0, metavar="N")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--noiseless", action="store_true")
    ap.add_argument("--soft", action="store_true")
    for mode in PROMISE_MODES:
        ap.add_argument(f"--{mode}", action="store_true")
    args = ap.parse_args()
    only = [o for o in args.only.split(",") if o]
    modes = [m for m in MODES if getattr(args, m)]
    if len(modes) > 1:
        sys.exit(f"--{' and --'.join(modes)} are separate runs")
    return args, only, (modes[0] if modes else None)
