"""Randomized calls into every public entry point of the korvane module.

    python fuzz/api_fuzz.py --calls 50000 --seed 1 --procs 3

Most calls are valid: trainings that combine several techniques on every
task, with and without an evaluation set, on either training road, and the
prediction, inspection, post-fit and model-file methods with arguments that
suit the model. A share of calls passes malformed arguments instead, so the
error paths run too. Every model a call trains goes through a save, load
and predict round trip that must give the same bytes and the same numbers.

Calls run in batches, each batch in its own interpreter (worker) that
announces every call before making it and reports its outcome after. The
driver gives each call its own time limit, so a crash or a hang is pinned
to one call; it then starts a fresh worker at the next call. Workers run
under an address-space limit (--mem-mb), so a runaway allocation is a
MemoryError and not a machine out of memory.

Some calls are drawn to be refused: class weights, tree weights and
posterior arguments no model or encoding can take. Each must raise a
ValueError naming its argument and leave the model as it was.

The summary counts calls, exceptions by type, internal faults
(InternalError), crashes, hangs, non-finite predictions from finite rows of
a model trained with finite settings, round trips that were not identical,
and drawn refusals that did not happen. The exit status is 1 when any of
those but the exceptions occurred. One call is replayed with --replay SEED INDEX (the worker runs
its batch from the start up to that call and prints the fault).

Needs korvane importable (PYTHONPATH pointing at a build, or installed).
"""
import argparse
import collections
import concurrent.futures
import inspect
import json
import math
import os
import random
import select
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

TASKS = ["regression", "binary", "poisson", "multiclass", "rank"]
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e308, -1e308, float("nan"), float("inf"), float("-inf")]
WILD_STRINGS = {
    "task": ["regression", "binary", "poisson", "rank", "multiclass", "", "Regression", "nope"],
    "grow_policy": ["depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive", "x"],
    "eval_metric": ["auto", "auc", "logloss", "??"],
    "phase_schedule": ["", "0:3", "0.3:2, 0.7: 4", "garbage", "1e308:1", "0.5:full"],
    "split_criterion": ["newton", "rank", "sign", "auc", "?"],
    "residual_focus_mode": ["full", "split_only", "structure_only", "gradient_only", "x"],
    "residual_focus_hessian_mode": ["equal", "curvature", "raw", "x"],
}
# Counts that ask for that many passes run as long as asked: the fuzzer
# keeps them small so that a hang means a fault.
PASS_COUNTS = {"n_refine", "n_leaf_splits", "n_trees_per_round", "leaf_correction", "refine_every",
               "vertical_init_cycles", "cat_offset_passes", "soft_leaf_passes", "corrective_blocks",
               "cyclic_revisit_trees", "fold_ordered", "max_interaction_features", "cfe_max_pairs",
               "cfe_max_triples", "cfe_max_quads", "jit_catpair_top_k", "main_effect_depth", "max_depth",
               "max_leaves", "num_bins", "max_cat_bins", "cyclic_max_features_per_round",
               "early_stopping_rounds", "leaf_eb_min_trees", "expert_min_leaf", "jit_catpair_k_buckets",
               "jit_catpair_min_node_rows", "jit_catpair_max_node_depth", "cyclic_partner_bins",
               "main_effect_interval", "cfe_demote_min_card", "verbose"}


def u(r, lo, hi):
    return r.uniform(lo, hi)


def cat_columns(ctx):
    return [i for i, c in enumerate(ctx["cat"]) if c]


# Techniques a training combines: each gives valid settings for the data
# and task in ctx (None when it does not apply).
def _cat(r, ctx):
    if not cat_columns(ctx):
        return None
    return {"cat_features": ctx["cat"], "cat_smooth": r.choice([0.0, u(r, 0, 20)]),
            "max_cat_bins": r.choice([0, 0, 3, 10])}


TECHNIQUES = {
    "honest": lambda r, c: {"honest": True, "honest_fraction": u(r, 0.2, 0.8), "honest_arbitration": r.random() < 0.5},
    "thermal": lambda r, c: {"thermal": u(r, 0, 2), "thermal_n_exp": u(r, 0, 1), "thermal_depth_gamma": u(r, 0.5, 2)},
    "stein": lambda r, c: {"stein_leaves": r.random() < 0.7, "stein_levels": r.random() < 0.5},
    "colsample": lambda r, c: {"colsample_bytree": u(r, 0.3, 1), "colsample_bylevel": u(r, 0.3, 1)},
    "subsample": lambda r, c: {"subsample_rate": u(r, 0.3, 1), "use_bootstrap": r.random() < 0.5},
    "trees_per_round": lambda r, c: {"n_trees_per_round": r.choice([2, 3])},
    "grad_clip": lambda r, c: {"grad_clip": u(r, 0.1, 3)},
    "random_strength": lambda r, c: {"random_strength": u(r, 0, 2)},
    "bagging_temperature": lambda r, c: {"bagging_temperature": u(r, 0.1, 2)},
    "huber": lambda r, c: {"huber_delta": u(r, 0.1, 2)} if c["task"] == "regression" else None,
    "categorical": _cat,
    "cat_lookup": lambda r, c: dict(_cat(r, c) or {}, cat_lookup_smooth=u(r, 0.5, 20),
                                    adaptive_cat_lookup_smooth=r.random() < 0.3),
    "monotone": lambda r, c: {"monotone_constraints": [r.choice([-1, 0, 1]) for _ in range(c["cols"])]},
    "leaf_terms": lambda r, c: {"leaf_linear": r.random() < 0.6, "leaf_quadratic": r.random() < 0.4},
    "leaf_correction": lambda r, c: {"leaf_correction": r.choice([1, 2])},
    "grad_momentum": lambda r, c: {"grad_momentum": u(r, 0, 0.9)},
    "penalties": lambda r, c: {"gain_penalty": u(r, 0, 1), "split_pessimism": u(r, 0, 1),
                               "cat_audit_strength": u(r, 0, 1), "split_contrast_penalty": u(r, 0, 1)},
    "signal_gate": lambda r, c: {"signal_gate": u(r, 0, 2)},
    "supervised_bins": lambda r, c: {"supervised_bins": True},
    "fold_ordered": lambda r, c: {"fold_ordered": r.choice([2, 3, 4])},
    "fold_evidence": lambda r, c: dict(_cat(r, c), cat_fold_evidence=True, cfe_smooth=u(r, 1, 40),
                                       cfe_demote_raw=r.random() < 0.5) if cat_columns(c) else None,
    "self_score_splits": lambda r, c: {"self_score_splits": True},
    "hetero_trees": lambda r, c: {"hetero_trees": True, "n_trees_per_round": r.choice([3, 4])},
    "dart": lambda r, c: {"dart_rate": u(r, 0.05, 0.5)},
    "max_delta_step": lambda r, c: {"max_delta_step": u(r, 0.1, 2)},
    "main_effect": lambda r, c: {"main_effect_interval": r.choice([2, 3]), "main_effect_depth": r.choice([1, 2])},
    "cyclic": lambda r, c: {"cyclic_features": True, "cyclic_max_features_per_round": r.choice([0, 1, 2]),
                            "adaptive_cyclic_order": r.random() < 0.5, "cyclic_partner_features": r.random() < 0.5,
                            "cyclic_feature_reuse": r.random() < 0.5, "cyclic_revisit_trees": r.choice([0, 1, 2])},
    "interactions": lambda r, c: dict(_cat(r, c) or {}, auto_interactions=True,
                                      auto_cat_interactions=r.random() < 0.5,
                                      max_interaction_features=r.choice([0, 2, 5])),
    "lambda_schedule": lambda r, c: {"lambda_schedule": u(r, 0, 2)},
    "extra_trees": lambda r, c: {"extra_trees": True},
    "label_smooth": lambda r, c: {"label_smooth": u(r, 0, 0.2)},
    "multi_output": lambda r, c: ({"multi_output_tree": True, "multiclass_coupled_leaves": r.random() < 0.5}
                                  if c["task"] == "multiclass" else None),
    "pair_sequence": lambda r, c: {"multiclass_pair_sequence": True} if c["task"] == "multiclass" else None,
    "ncl": lambda r, c: {"ncl_lambda": u(r, 0, 1), "n_trees_per_round": r.choice([2, 3])},
    "oblique_interval": lambda r, c: {"sparse_oblique_splits": r.random() < 0.6, "interval_splits": r.random() < 0.6},
    "adam": lambda r, c: {"adam_beta2": u(r, 0.9, 0.999), "adam_eps": r.choice([1e-8, 1e-6])},
    "ortho": lambda r, c: {"ortho_alpha": u(r, 0, 1)},
    "split_criterion": lambda r, c: {"split_criterion": r.choice(["rank", "sign", "auc"])},
    "rank_mix": lambda r, c: {"rank_mix_alpha": u(r, 0, 1), "rank_mix_start_frac": u(r, 0, 1),
                              "rank_pair_temperature": u(r, 0.2, 3)},
    "binary_focus": lambda r, c: {"binary_focus_gamma": u(r, 0, 3), "binary_focus_end_frac": u(r, 0, 1)},
    "residual_focus": lambda r, c: {"residual_focus_alpha": u(r, 0, 2), "residual_focus_max_scale": u(r, 1, 4),
                                    "residual_focus_mode": r.choice(["full", "split_only", "structure_only",
                                                                     "gradient_only"]),
                                    "residual_focus_hessian_mode": r.choice(["equal", "curvature", "raw"]),
                                    "residual_focus_redescend_tau": r.choice([0.0, u(r, 0.5, 3)])},
    "robust_leaves": lambda r, c: {"leaf_trim_pct": u(r, 0, 0.3), "leaf_median": r.random() < 0.5,
                                   "leaf_median_blend": u(r, 0, 1), "leaf_mad_clip": r.choice([0.0, u(r, 1, 5)]),
                                   "leaf_adaptive_blend_kappa": u(r, 0, 2)},
    "ordered_boost": lambda r, c: {"ordered_boost": True},
    "goss": lambda r, c: {"goss_top_rate": u(r, 0.1, 0.5), "goss_other_rate": u(r, 0.05, 0.3)},
    "corrective": lambda r, c: {"corrective_block_refit": True, "corrective_blocks": r.choice([2, 4, 16]),
                                "corrective_lambda": u(r, 0.1, 3), "corrective_blend": u(r, 0, 1),
                                "corrective_audit_fraction": r.choice([0.0, u(r, 0.1, 0.5)])},
    "leaf_eb": lambda r, c: {"leaf_eb": True, "leaf_eb_min_trees": r.choice([1, 3, 10]), "leaf_eb_scale": u(r, 0.2, 3)},
    "shrinkage": lambda r, c: {"leaf_sibling_smooth": u(r, 0, 2), "hierarchical_shrinkage": u(r, 0, 5),
                               "leaf_var_shrink": u(r, 0, 1)},
    "class_weights": lambda r, c: ({"class_weights": [r.choice([u(r, 0.2, 3)] * 4 + [0.0]) for _ in range(c["k"])]}
                                   if c["task"] in ("multiclass", "binary") else None),
    "experts": lambda r, c: dict(_cat(r, c) or {}, adaptive_leaf_experts=True, cat_lookup_smooth=u(r, 0.5, 10),
                                 expert_leaf_admission=r.random() < 0.5, expert_min_leaf=r.choice([8, 64])),
    "cat_offset": lambda r, c: dict(_cat(r, c), cat_offset_smooth=u(r, 0.5, 10),
                                    cat_offset_passes=r.choice([1, 2])) if cat_columns(c) else None,
    "newton_steps": lambda r, c: {"newton_decrement_cap": u(r, 0, 2), "lookahead_alpha": u(r, 0, 1),
                                  "sign_confidence_gamma": u(r, 0, 2)},
    "soft": lambda r, c: {"soft_predict_bandwidth": u(r, 0, 2), "soft_leaf_bandwidth": u(r, 0, 2),
                          "soft_leaf_passes": r.choice([1, 2])},
    "jensen": lambda r, c: {"jensen_train_temp": u(r, 0.5, 2)} if c["task"] == "multiclass" else None,
    "catpair": lambda r, c: dict(_cat(r, c), jit_catpair_enabled=True, jit_catpair_top_k=r.choice([2, 4]),
                                 jit_catpair_k_buckets=r.choice([4, 8]), jit_catpair_min_node_rows=r.choice([8, 32]),
                                 jit_catpair_max_node_depth=r.choice([1, 2]),
                                 jit_catpair_gain_margin=u(r, 1, 1.2)) if len(cat_columns(c)) >= 2 else None,
    "virtual_features": lambda r, c: {"jit_ltso_enabled": True} if c["eval"] else None,
    "refine": lambda r, c: {"n_refine": r.choice([1, 2]), "refine_every": r.choice([0, 2]),
                            "refine_alpha": u(r, 0.2, 1), "n_leaf_splits": r.choice([0, 1])},
    "vertical_prior": lambda r, c: {"vertical_init": True, "vertical_init_cycles": r.choice([1, 2, 3])},
    "phase_schedule": lambda r, c: {"phase_schedule": r.choice(["0.3:2, 0.7: 4", "0.5:full", "0.5:1,1:3"])},
    "feature_gain_prior": lambda r, c: {"feature_gain_prior": [u(r, 0.1, 3) for _ in range(c["cols"])]},
    "feature_views": lambda r, c: {"feature_view_groups": [r.choice([0, 1, 2]) for _ in range(c["cols"])]},
    "complement_debias": lambda r, c: {"complement_debias_mode": r.choice([1, 2, 3])},
    "early_stopping": lambda r, c: ({"early_stopping_rounds": r.choice([1, 3]), "keep_all_trees": r.random() < 0.3}
                                    if c["eval"] else None),
    "grow_policy": lambda r, c: {"grow_policy": r.choice(["leafwise", "trunk1_balanced", "oblivious", "adaptive"]),
                                 "max_leaves": r.choice([0, 4, 16])},
    "regularisation": lambda r, c: {"l1_reg": u(r, 0, 1), "gamma": u(r, 0, 0.5), "min_child_weight": u(r, 0, 5)},
    "eval_metric": lambda r, c: {"eval_metric": "auc"} if c["task"] == "binary" and c["eval"] else None,
}


class NonFinite(Exception):
    pass


class RoundTripFault(Exception):
    pass


class MissedRefusal(Exception):
    pass


def expect_refusal(call, name, what):
    """call() must raise a ValueError whose text names `name`."""
    try:
        call()
    except ValueError as exc:
        if name in str(exc):
            return
        raise MissedRefusal("%s: ValueError without %r: %s" % (what, name, exc)) from exc
    raise MissedRefusal("%s: accepted" % what)


BAD_ENTRIES = [float("nan"), float("inf"), float("-inf"), -1.0, -1e-300]


def finite_setting(v):
    if isinstance(v, float):
        return math.isfinite(v)
    if isinstance(v, (list, tuple)):
        return all(finite_setting(e) for e in v)
    return True


def same_numbers(a, b):
    """Bit for bit, but any NaN equals any NaN: the model file writes NaN
    as null, which reads back as one NaN whatever the sign it had."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return a[keep].tobytes() == b[keep].tobytes()


class Entry:
    """A model with what the fuzzer knows of it."""

    def __init__(self, model, kw, width, task, trained=False, clean=True):
        self.m, self.kw, self.width, self.task = model, kw, width, task
        self.trained = trained
        # Finite settings, never touched by a corrupted file or by extreme
        # post-fit values: its predictions on finite rows must be finite.
        self.clean = clean and all(finite_setting(v) for v in kw.values())


class Fuzzer:
    def __init__(self, korvane, tmpdir):
        self.k = korvane
        self.tmpdir = tmpdir
        self.entries = []
        self.method = None  # the method an operation chose, for the summary
        self.params = {n: p.default for n, p in inspect.signature(korvane.KorvaneModel).parameters.items()}
        weighted = [(self.train, 8), (self.train_binned, 3), (self.wild_fit, 1), (self.construct, 1),
                    (self.dataset, 1), (self.predict, 4), (self.predict_variant, 4), (self.post_fit, 3),
                    (self.inspect, 1), (self.save_load, 2), (self.pcf_hash, 1), (self.pcf_posterior, 1),
                    (self.pcf_oof, 1)]
        self.ops = [op for op, w in weighted for _ in range(w)]

    # -- data ------------------------------------------------------------------
    def data(self, r, task, rows, cols, k):
        g = np.random.default_rng(r.getrandbits(32))
        x = g.normal(size=(rows, cols))
        cat = [False] * cols
        for c in range(cols):
            if r.random() < 0.3:
                x[:, c] = g.integers(0, r.choice([3, 8, 40]), rows)
                cat[c] = True
        if r.random() < 0.3:
            x[g.random(x.shape) < 0.05] = np.nan
        if r.random() < 0.1:  # a degenerate column: constant, missing, or huge
            x[:, r.randrange(cols)] = r.choice([0.0, np.nan, 1e300, -1e-300])
        s = np.nan_to_num(x[:, 0]) + (np.nan_to_num(x[:, 1]) * 0.5 if cols > 1 else 0.0)
        s = s + 0.3 * g.normal(size=rows)
        if task == "binary":
            y = (s > 0).astype(np.float64)
        elif task == "poisson":
            y = g.poisson(np.exp(np.clip(s / 2, -3, 3))).astype(np.float64)
        elif task == "multiclass":
            y = np.digitize(s, np.quantile(s, np.linspace(0, 1, k + 1)[1:-1])).astype(np.float64)
        elif task == "rank":
            y = np.digitize(s, [-0.5, 0.5, 1.5]).astype(np.float64)
        else:
            y = s
        if r.random() < 0.05:  # one label only
            y = np.full(rows, y[0])
        return x, y, cat

    def rows(self, r, width, finite=True):
        g = np.random.default_rng(r.getrandbits(32))
        x = g.normal(size=(r.choice([1, 7, 40]), width)) * r.choice([1.0, 3.0, 100.0, 1e300])
        if r.random() < 0.3:
            x = np.round(x)
        if not finite:
            x[g.random(x.shape) < 0.2] = r.choice([np.nan, np.inf, -np.inf])
        return x

    # -- random settings for the malformed share ------------------------------
    def num(self, r):
        return r.choice(SPECIAL_FLOATS) if r.random() < 0.3 else r.uniform(-5, 5)

    def wild_setting(self, r, name):
        d = self.params[name]
        if name in WILD_STRINGS:
            return r.choice(WILD_STRINGS[name])
        if isinstance(d, bool):
            return r.random() < 0.5
        if isinstance(d, float):
            return self.num(r)
        if isinstance(d, int):
            if name in PASS_COUNTS:
                return r.choice([0, 1, 2, 3, 7, -1])
            return r.choice([0, 1, 2, 3, 7, 64, 255, 65535, 2**32, 2**64 - 1, -1])
        if d is None:
            return r.choice([None, 0, 7, 2**64 - 1])
        return r.choice([[], [True, False, True], [1, -1, 0], [0.5, 2.0], "x", None])

    def wild_matrix(self, r):
        x = np.random.default_rng(r.getrandbits(32)).normal(size=(r.choice([0, 1, 3, 17, 60]), r.choice([0, 1, 3])))
        if r.random() < 0.3:
            x[np.random.default_rng(r.getrandbits(32)).random(x.shape) < 0.1] = r.choice([np.nan, np.inf, 1e308])
        p = r.random()
        if p < 0.1:
            return x.astype(np.float32)
        if p < 0.2:
            return x.tolist()
        if p < 0.25:
            return None
        if p < 0.35:
            return np.asfortranarray(x)
        if p < 0.45 and x.shape[0] > 1:
            return x[::2]
        return x

    # -- models ----------------------------------------------------------------
    def combined_settings(self, r, ctx):
        kw = {"task": ctx["task"], "num_bins": r.choice([4, 16, 64, 256]), "max_depth": r.choice([1, 2, 3, 5]),
              "learning_rate": r.choice([0.05, 0.1, 0.3, 0.7]), "seed": r.randrange(2**32)}
        names = r.sample(sorted(TECHNIQUES), r.choice([1, 2, 3, 4, 5, 8]))
        for name in names:
            extra = TECHNIQUES[name](r, ctx)
            if extra:
                kw.update(extra)
        if r.random() < 0.05:  # an extreme but finite value
            floats = [k for k, v in kw.items() if isinstance(v, float) and k != "learning_rate"]
            if floats:
                kw[r.choice(floats)] = r.choice([1e300, -1e300, 1e-300, 0.0])
        if r.random() < 0.1:  # a malformed setting among valid ones
            name = r.choice(list(self.params))
            kw[name] = self.wild_setting(r, name)
        return kw

    def context(self, r):
        task = r.choice(TASKS)
        rows, cols = r.choice([20, 60, 150, 300]), r.choice([1, 2, 3, 5])
        k = r.choice([2, 3, 4]) if task == "multiclass" else 1
        x, y, cat = self.data(r, task, rows, cols, k)
        ctx = {"task": task, "cols": cols, "k": k, "cat": cat, "eval": r.random() < 0.5}
        return ctx, x, y

    def eval_rows(self, r, ctx):
        x, y, _ = self.data(r, ctx["task"], r.choice([10, 40, 100]), ctx["cols"], ctx["k"])
        # The evaluation rows take the training columns' kinds.
        for c, is_cat in enumerate(ctx["cat"]):
            if is_cat:
                x[:, c] = np.random.default_rng(r.getrandbits(32)).integers(0, 8, len(x))
        return x, y

    def remember(self, entry):
        self.entries.append(entry)
        del self.entries[:-8]

    def bad_class_weights(self, r, ctx, y):
        """Class weights training must refuse: a NaN, infinite or negative
        entry, or none weighing a class of y above 0."""
        k = ctx["k"] if ctx["task"] == "multiclass" else 2
        if ctx["task"] == "multiclass":
            k = int(np.max(y)) + 1 if len(y) else k  # one per class of the labels
        w = [u(r, 0.2, 3) for _ in range(k)]
        if r.random() < 0.6:
            w[r.randrange(k)] = r.choice(BAD_ENTRIES)
        else:  # 0 for every class present (all of them, most often)
            present = {int(v > 0.5) for v in y} if ctx["task"] == "binary" else {int(v) for v in y}
            w = [0.0 if c in present else w[c] for c in range(k)]
        return w

    def refused_training(self, kw, fit):
        """With bad class weights in kw, fit(model) is refused by name and
        leaves the model untrained."""
        m = self.k.KorvaneModel(**kw)
        expect_refusal(lambda: fit(m), "class_weights", "class_weights %r" % (kw["class_weights"],))
        if m.n_trees() != 0:
            raise MissedRefusal("a refused fit left %d trees" % m.n_trees())

    def train(self, r):
        ctx, x, y = self.context(r)
        kw = self.combined_settings(r, ctx)
        if ctx["task"] in ("binary", "multiclass") and r.random() < 0.08:
            self.method = "bad_class_weights"
            # Settings no other check refuses, so the refusal is the class weights'.
            kw = {"task": ctx["task"], "num_bins": 16, "max_depth": 2, "learning_rate": kw["learning_rate"],
                  "class_weights": self.bad_class_weights(r, ctx, y)}
            return self.refused_training(kw, lambda m: m.fit(x, y, 3))
        m = self.k.KorvaneModel(**kw)
        args = {}
        if ctx["eval"]:
            args["eval_x"], args["eval_y"] = self.eval_rows(r, ctx)
        if r.random() < 0.1:
            args["init_score"] = np.random.default_rng(r.getrandbits(32)).normal(size=len(y) * ctx["k"]) * 0.1
        if r.random() < 0.1 and ctx["task"] != "multiclass":
            args["sample_weight"] = np.random.default_rng(r.getrandbits(32)).uniform(0.1, 2, len(y))
        m.fit(x, y, r.choice([1, 3, 8, 20, 40]), **args)
        entry = Entry(m, kw, ctx["cols"], ctx["task"], trained=True)
        self.remember(entry)
        self.check_round_trip(r, entry)

    def train_binned(self, r):
        ctx, x, y = self.context(r)
        kw = self.combined_settings(r, ctx)
        ds_kw = {"num_bins": kw.get("num_bins", 256), "max_cat_bins": kw.get("max_cat_bins", 0)}
        if isinstance(kw.get("cat_features"), list) and len(kw["cat_features"]) == ctx["cols"]:
            ds_kw["cat_features"] = kw["cat_features"]
        if ctx["eval"]:
            ds_kw["eval_x"], ds_kw["eval_y"] = self.eval_rows(r, ctx)
        ds = self.k.KorvaneDataset(x, y, **ds_kw)
        if ctx["task"] in ("binary", "multiclass") and r.random() < 0.08:
            self.method = "bad_class_weights"
            kw = {"task": ctx["task"], "num_bins": ds_kw["num_bins"], "max_cat_bins": ds_kw["max_cat_bins"],
                  "max_depth": 2, "class_weights": self.bad_class_weights(r, ctx, y)}
            return self.refused_training(kw, lambda m: m.fit_binned(ds, 3))
        m = self.k.KorvaneModel(**kw)
        m.fit_binned(ds, r.choice([1, 3, 8, 20]))
        entry = Entry(m, kw, ctx["cols"], ctx["task"], trained=True)
        self.remember(entry)
        self.check_round_trip(r, entry)

    def wild_fit(self, r):
        e = self.any_entry(r)
        x = self.wild_matrix(r)
        rows = x.shape[0] if isinstance(x, np.ndarray) else 5
        y = np.random.default_rng(r.getrandbits(32)).choice([0.0, 1.0, 2.0, np.nan, -1.0], size=rows)
        args = {}
        if r.random() < 0.3:
            args["eval_x"] = self.wild_matrix(r)
            args["eval_y"] = np.zeros(r.choice([0, 3, 17]))
        if r.random() < 0.2:
            args["init_score"] = np.random.default_rng(r.getrandbits(32)).normal(size=r.choice([rows, 2]))
        if r.random() < 0.2:
            args["sample_weight"] = np.full(r.choice([rows, 1]), self.num(r))
        e.clean = False
        e.m.fit(x, y, r.choice([0, 1, 3]), **args)
        e.trained, e.width = True, x.shape[1] if isinstance(x, np.ndarray) and x.ndim == 2 else e.width
        # Whatever it was given, a model that trained must save and load.
        self.check_round_trip(r, e)

    def construct(self, r):
        kw = {}
        for _ in range(r.choice([1, 2, 3])):
            name = r.choice(list(self.params))
            kw[name] = self.wild_setting(r, name)
        kw.setdefault("num_bins", 16)
        self.remember(Entry(self.k.KorvaneModel(**kw), kw, 2, str(kw.get("task", "regression"))))

    def dataset(self, r):
        x = self.wild_matrix(r)
        rows = x.shape[0] if isinstance(x, np.ndarray) else 5
        kw = {"num_bins": r.choice([16, 2, 256, 0, 70000])}
        if r.random() < 0.3:
            kw["cat_features"] = [r.random() < 0.5 for _ in range(r.choice([1, 3]))]
        if r.random() < 0.3:
            kw["eval_x"], kw["eval_y"] = self.wild_matrix(r), np.zeros(r.choice([0, 3]))
        if r.random() < 0.1:
            kw["split_pessimism"] = self.num(r)
        ds = self.k.KorvaneDataset(x, np.zeros(rows), **kw)
        ds.n_rows, ds.n_features, ds.n_features_raw, ds.has_eval

    def any_entry(self, r):
        if not self.entries or r.random() < 0.05:
            return Entry(self.k.KorvaneModel(num_bins=16), {}, 2, "regression")
        return r.choice(self.entries)

    # -- prediction ------------------------------------------------------------
    def prediction_rows(self, r, e):
        width = e.width if r.random() < 0.95 else r.choice([0, 1, 7])
        return self.rows(r, width, finite=r.random() < 0.8)

    def check_finite(self, e, x, out, what, init=None):
        if not e.clean or not np.all(np.isfinite(x)):
            return
        if init is not None and not np.all(np.isfinite(init)):
            return
        if np.all(np.isfinite(np.asarray(out, dtype=np.float64))):
            return
        raise NonFinite(json.dumps({"call": what, "settings": {k: repr(v) for k, v in e.kw.items()},
                                    "trees": e.m.n_trees(), "largest |x|": float(np.max(np.abs(x), initial=0.0))}))

    def predict(self, r):
        e = self.any_entry(r)
        x = self.prediction_rows(r, e)
        init = None
        if r.random() < 0.1:
            k = max(e.m.n_classes(), 1) if e.task == "multiclass" else 1
            init = np.random.default_rng(r.getrandbits(32)).normal(size=len(x) * k)
        out = e.m.predict(x, init_score=init) if init is not None else e.m.predict(x)
        self.check_finite(e, x, out, "predict", init)

    def predict_variant(self, r):
        e = self.any_entry(r)
        x = self.prediction_rows(r, e)
        n = e.m.n_trees() if e.trained else 0
        which = r.randrange(5)
        self.method = ["predict_truncated", "predict_checkpoints", "predict_pruned", "predict_with_tree_mask",
                       "leaf_indices"][which]
        if which == 0:
            out = e.m.predict_truncated(x, r.choice([0, n // 2, n, n + 3]) if r.random() < 0.9 else 2**64 - 1)
        elif which == 1:
            cps = sorted(r.sample(range(n + 2), min(3, n + 2))) if r.random() < 0.9 else [2**64 - 1, -1]
            out = e.m.predict_checkpoints(x, cps)
        elif which == 2:
            out = e.m.predict_pruned(x, r.choice([0.0, u(r, 0, 5)]) if r.random() < 0.9 else self.num(r))
        elif which == 3:
            mask = [r.random() < 0.7 for _ in range(n)] if r.random() < 0.9 else [1, 0, 1]
            out = e.m.predict_with_tree_mask(x, mask)
        else:
            out = e.m.leaf_indices(x)
        if which != 4:
            self.check_finite(e, x, out, "predict variant %d" % which)

    # -- post-fit and inspection -----------------------------------------------
    def post_fit(self, r):
        e = self.any_entry(r)
        n = e.m.n_trees() if e.trained else 0
        which = r.randrange(3)
        self.method = ["set_tree_weights", "add_leaf_corrections", "set_soft_predict_bandwidth"][which]
        valid = r.random() < 0.85
        if which == 0:
            if n and r.random() < 0.4:
                return self.huge_tree_weights(r, e, n)
            weights = [u(r, 0, 2) for _ in range(n)] if valid else r.choice([[], [0.5] * 3, [self.num(r)] * n, "x"])
            # Huge finite weights the outputs can take scale them all the
            # same: past what a leaf's terms or exp can take.
            if isinstance(weights, list) and any(abs(w) > 1e6 for w in weights if math.isfinite(w)):
                e.clean = False
            e.m.set_tree_weights(weights)
        elif which == 1:
            if valid and n:
                trees, nodes, deltas = self.leaves(r, e, n)
            else:
                trees, nodes, deltas = [r.choice([0, n, 2**32 - 1])], [r.choice([0, 1, 99])], [self.num(r)]
            if any(abs(d) > 1e6 or not math.isfinite(d) for d in deltas):
                e.clean = False
            e.m.add_leaf_corrections(trees, nodes, deltas)
        else:
            e.m.set_soft_predict_bandwidth(u(r, 0, 3) if valid else self.num(r))

    def weight_overflow(self, e, weights):
        """Whether the weights take a tree's output (|weight x rate| times
        its largest leaf) or the sum of those from the base margin past the
        finite range, read from the model file."""
        path = os.path.join(self.tmpdir, "weights.json")
        e.m.save_model(path)
        with open(path) as f:
            doc = json.load(f)["model"]
        multiclass = doc["task"] == "multiclass"
        rate = doc["learning_rate"] * (doc["multiclass_tree_lr_scale"] if multiclass else 1.0)
        starts = doc["class_base_scores"] if multiclass else [doc["base_score"]]
        bound = max([abs(v) for v in starts if v is not None and not math.isnan(v)], default=0.0)
        for w, tree in zip(weights, doc["trees"]):
            values = [v for v, f in zip(tree["values"], tree["split_features"]) if f == 0xFFFFFFFF]
            if any(v is None or math.isnan(v) for v in values):
                continue  # a NaN leaf: no weight's doing
            scale = abs(w * rate)
            out = max((abs(v) for v in values), default=0.0) * scale
            bound += out
            if not (math.isfinite(scale) and math.isfinite(out) and math.isfinite(bound)):
                return True
        return False

    def huge_tree_weights(self, r, e, n):
        """Weights up to the largest finite: refused by tree exactly when
        they overflow the outputs, and then the model keeps its weights."""
        if r.random() < 0.5:
            weights = [1.7e308] * n
        else:
            weights = [r.choice([1.0, 1e300, 1e308, 1.7e308, u(r, 0, 2)]) for _ in range(n)]
        before = e.m.tree_weights()
        if self.weight_overflow(e, weights):
            self.method = "huge_tree_weights_refused"
            expect_refusal(lambda: e.m.set_tree_weights(weights), "tree", "tree weights of 1e300 and more")
            if e.m.tree_weights() != before:
                raise MissedRefusal("refused tree weights changed the model's")
            return
        self.method = "huge_tree_weights_taken"
        e.clean = False  # accepted: a leaf's terms or exp may still overflow
        e.m.set_tree_weights(weights)

    def leaves(self, r, e, n):
        # Leaf ids from leaf_indices, which routes rows to leaves.
        x = self.rows(r, e.width)
        ids = e.m.leaf_indices(x)
        trees, nodes = [], []
        for _ in range(r.choice([1, 3])):
            t = r.randrange(n)
            trees.append(t)
            nodes.append(ids[r.randrange(len(x)) * n + t])
        return trees, nodes, [u(r, -1, 1) for _ in trees]

    def inspect(self, r):
        e = self.any_entry(r)
        for name in ["task_name", "n_trees", "n_classes", "best_tree_count", "tree_weights", "val_loss_history",
                     "tree_info", "split_op_counts", "lookup_op_counts", "feature_split_counts"]:
            getattr(e.m, name)()

    # -- model files -----------------------------------------------------------
    def check_round_trip(self, r, e):
        """save -> load -> predict gives the same bytes and the same numbers."""
        path = os.path.join(self.tmpdir, "rt.json")
        if e.m.n_trees() == 0:
            return  # nothing to save: save_model refuses an empty ensemble
        try:
            e.m.save_model(path)
            once = open(path, "rb").read()
            back = self.k.KorvaneModel.load_model(path)
        except Exception as exc:
            raise RoundTripFault("%s: %s (settings %r)" % (type(exc).__name__, exc, e.kw)) from exc
        rows = np.vstack([self.rows(r, e.width), self.rows(r, e.width, finite=False)])
        checks = [("predict", lambda m: m.predict(rows)), ("leaf_indices", lambda m: m.leaf_indices(rows)),
                  ("tree_weights", lambda m: m.tree_weights()), ("val_loss_history", lambda m: m.val_loss_history()),
                  ("feature_split_counts", lambda m: m.feature_split_counts()),
                  ("predict_truncated", lambda m: m.predict_truncated(rows, m.n_trees() // 2))]
        for what, f in checks:
            if not same_numbers(f(e.m), f(back)):
                raise RoundTripFault("%s differs after load (settings %r)" % (what, e.kw))
        if (back.n_trees(), back.n_classes(), back.task_name()) != (e.m.n_trees(), e.m.n_classes(), e.m.task_name()):
            raise RoundTripFault("counts differ after load (settings %r)" % (e.kw,))
        back.save_model(path)
        if open(path, "rb").read() != once:
            raise RoundTripFault("second save differs (settings %r)" % (e.kw,))

    def save_load(self, r):
        e = self.any_entry(r)
        path = os.path.join(self.tmpdir, r.choice(["a.json", "b.json", "sub/c.json"] * 3 + ["\0bad", "none/x.json"]))
        if e.trained and e.clean and r.random() < 0.5:
            return self.check_round_trip(r, e)
        if r.random() < 0.8:
            e.m.save_model(path)
        corrupt = r.random() < 0.3 and os.path.exists(path)
        if corrupt:
            data = bytearray(open(path, "rb").read())
            for _ in range(r.choice([1, 3, 20])):
                if data:
                    data[r.randrange(len(data))] = r.choice(b'0123456789-+.e,:[]{}"nul ' + bytes([r.randrange(256)]))
            with open(path, "wb") as f:
                f.write(data)
        loaded = self.k.KorvaneModel.load_model(path)
        self.remember(Entry(loaded, dict(e.kw), e.width, e.task, trained=True, clean=e.clean and not corrupt))

    # -- module functions ------------------------------------------------------
    def keys(self, r, n):
        return np.random.default_rng(r.getrandbits(32)).integers(-5, 40, n).astype(np.int64)

    def pcf_hash(self, r):
        x = self.rows(r, 3, finite=r.random() < 0.7)
        valid = r.random() < 0.85
        cols = r.choice([[0], [0, 1], [2, 1, 0]]) if valid else r.choice([[], [1, 0, 5], [-1], "x"])
        self.k.pcf_hash_keys(x, cols, r.choice([1, 7, 1000]) if valid else r.choice([0, -1, 2**64]))

    def pcf_args(self, r):
        valid = r.random() < 0.85
        n = r.choice([1, 10, 50]) if valid else r.choice([0, 1])
        k = r.choice([2, 3, 4]) if valid else r.choice([0, 1, 2**40])
        labels = np.random.default_rng(r.getrandbits(32)).integers(0 if valid else -1, 4, n).astype(np.int64)
        labels = np.minimum(labels, max(k, 1) - 1) if valid else labels
        prior = [1.0 / max(k, 1)] * min(k, 5) if valid else r.choice([[], [float("nan"), 1.0]])
        alpha = u(r, 0.1, 5) if valid else self.num(r)
        return n, k, labels, prior, alpha

    def bad_pcf_args(self, r):
        """Valid keys and labels with an alpha or a prior that must be
        refused by name: non-finite or negative, or a prior off a sum of 1."""
        n, k = r.choice([1, 10, 50]), r.choice([2, 3, 4])
        labels = np.random.default_rng(r.getrandbits(32)).integers(0, k, n).astype(np.int64)
        prior, alpha = [1.0 / k] * k, u(r, 0.1, 5)
        p = r.random()
        if p < 0.35:
            alpha, name = r.choice(BAD_ENTRIES), "alpha"
        elif p < 0.7:
            prior[r.randrange(k)], name = r.choice(BAD_ENTRIES), "global_prior"
        else:
            scale = r.choice([0.0, 0.5, 1.001, 2.0, 1e308])
            prior, name = [v * scale for v in prior], "global_prior"
        return n, k, labels, prior, alpha, name

    def pcf_posterior(self, r):
        if r.random() < 0.25:
            self.method = "bad_arguments"
            n, k, labels, prior, alpha, name = self.bad_pcf_args(r)
            return expect_refusal(lambda: self.k.pcf_posterior_apply(self.keys(r, n), labels, self.keys(r, 3), k,
                                                                     alpha, prior), name,
                                  "pcf_posterior_apply alpha %r prior %r" % (alpha, prior))
        n, k, labels, prior, alpha = self.pcf_args(r)
        self.k.pcf_posterior_apply(self.keys(r, n), labels, self.keys(r, r.choice([0, 3, 9])), k, alpha, prior)

    def pcf_oof(self, r):
        if r.random() < 0.25:
            self.method = "bad_arguments"
            n, k, labels, prior, alpha, name = self.bad_pcf_args(r)
            folds = np.random.default_rng(r.getrandbits(32)).integers(0, 4, n).astype(np.int64)
            return expect_refusal(lambda: self.k.pcf_posterior_oof_apply(self.keys(r, n), labels, folds,
                                                                         self.keys(r, 4), k, alpha, prior), name,
                                  "pcf_posterior_oof_apply alpha %r prior %r" % (alpha, prior))
        n, k, labels, prior, alpha = self.pcf_args(r)
        folds = np.random.default_rng(r.getrandbits(32)).integers(0, 4, n).astype(np.int64)
        self.k.pcf_posterior_oof_apply(self.keys(r, n), labels, folds, self.keys(r, 4), k, alpha, prior)


# ---------------------------------------------------------------------------
# Worker side
# ---------------------------------------------------------------------------

def limit_worker(mem_mb, slot):
    import resource

    limit = mem_mb * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    cpus = sorted(os.sched_getaffinity(0))
    # Two processors each: a worker's pools stay small beside the others.
    os.sched_setaffinity(0, {cpus[(2 * slot + i) % len(cpus)] for i in range(min(2, len(cpus)))})


def say(*parts):
    sys.stdout.write(" ".join(str(p).replace("\n", " ") for p in parts) + "\n")
    sys.stdout.flush()


def worker(seed, start, count, verbose=False):
    import korvane

    with tempfile.TemporaryDirectory() as tmp:
        os.mkdir(os.path.join(tmp, "sub"))
        fz = Fuzzer(korvane, tmp)
        for i in range(start, start + count):
            r = random.Random(seed * 1_000_003 + i)
            op = r.choice(fz.ops)
            fz.method = None
            say("S", i, op.__name__)
            try:
                op(r)
                outcome = "ok"
            except NonFinite as e:
                outcome = "nonfinite"
                say("N", i, e.args[0])
            except RoundTripFault as e:
                outcome = "roundtrip"
                say("T", i, e.args[0])
            except MissedRefusal as e:
                outcome = "missedrefusal"
                say("M", i, e.args[0])
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as e:  # noqa: B902 - InternalError derives from BaseException
                outcome = type(e).__name__
                if outcome == "InternalError":
                    say("I", i, op.__name__, str(e))
            if verbose and i == start + count - 1 and outcome != "ok":
                traceback.print_exc()
            say("R", i, op.__name__ + ("." + fz.method if fz.method else ""), outcome)


# ---------------------------------------------------------------------------
# Driver side
# ---------------------------------------------------------------------------

class Batch:
    def __init__(self):
        self.outcomes = collections.Counter()  # (op, outcome) -> count
        self.events = []  # (kind, index, op, exit status)
        self.findings = collections.defaultdict(list)  # kind -> [(index, text)]


def cpu_seconds(pid):
    """User and system time of a process and all its threads so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def run_worker(a, slot, start, count, batch):
    """Runs calls [start, start + count) in one worker; returns the next call
    to run (start + count when the worker finished them all)."""
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", str(a.seed), str(start), str(count),
           str(a.mem_mb), str(slot)]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    fd, buf = p.stdout.fileno(), b""
    current, current_op, done = None, "?", start
    began = time.monotonic()
    deadline, cpu_at_start = began + a.call_timeout, 0.0
    hung = False
    while True:
        wait = deadline - time.monotonic()
        if wait <= 0 or not select.select([fd], [], [], wait)[0]:
            # A call that got little processor time was starved by the
            # machine, not stuck: it gets more time, up to ten limits.
            starved = cpu_seconds(p.pid) - cpu_at_start < 0.25 * a.call_timeout
            if starved and time.monotonic() - began < 10 * a.call_timeout:
                deadline = time.monotonic() + a.call_timeout
                continue
            hung = True
            p.kill()
            p.wait()
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            p.wait()
            break
        buf += chunk
        *lines, buf = buf.split(b"\n")
        for raw in lines:
            line = raw.decode(errors="replace")
            parts = line.split(" ", 3)
            if parts[0] == "S":
                current, current_op = int(parts[1]), parts[2]
                began = time.monotonic()
                deadline, cpu_at_start = began + a.call_timeout, cpu_seconds(p.pid)
            elif parts[0] == "R":
                batch.outcomes[(parts[2], parts[3])] += 1
                done, current = int(parts[1]) + 1, None
            elif parts[0] in ("N", "T", "I", "M"):
                batch.findings[parts[0]].append((int(parts[1]), line.split(" ", 2)[2]))
    p.stdout.close()
    if not hung and p.returncode == 0 and done == start + count:
        return done
    at = current if current is not None else done
    batch.events.append(("hang" if hung else "crash", at, current_op, None if hung else p.returncode))
    return at + 1


def run_batch(a, slot, start, count):
    batch = Batch()
    i = start
    while i < start + count:
        i = run_worker(a, slot, i, start + count - i, batch)
    return batch


def by_type_op(by_op, outcome):
    """Calls of the drawn-refusal methods that ended so."""
    return sum(c[outcome] for op, c in by_op.items()
               if op.split(".")[-1] in ("bad_class_weights", "huge_tree_weights_refused", "bad_arguments"))


def summary(a, batches, seconds):
    outcomes = collections.Counter()
    events, findings = [], collections.defaultdict(list)
    for b in batches:
        outcomes.update(b.outcomes)
        events.extend(b.events)
        for k, v in b.findings.items():
            findings[k].extend(v)
    calls = sum(outcomes.values()) + len(events)
    by_type, by_op = collections.Counter(), collections.defaultdict(collections.Counter)
    for (op, outcome), c in outcomes.items():
        by_type[outcome] += c
        by_op[op][outcome] += c
    crashes = sorted(e for e in events if e[0] == "crash")
    hangs = sorted(e for e in events if e[0] == "hang")
    print(f"calls: {calls} in {seconds:.0f} s (seed {a.seed}, {a.procs} processes, batches of {a.batch})")
    print("outcomes by type:", dict(by_type.most_common()))
    for op in sorted(by_op):
        print(f"  {op}: {dict(by_op[op].most_common())}")
    print("round trips checked:", by_op["train"]["ok"] + by_op["train_binned"]["ok"] + by_op["save_load"]["ok"],
          "(every successful training, and save_load calls)")
    print(f"InternalError: {by_type.get('InternalError', 0)}")
    for i, text in sorted(findings["I"])[:30]:
        print("  call", i, text[:300])
    print(f"crashes: {len(crashes)}")
    for e in crashes[:20]:
        print("  call", e[1], e[2], "exit status", e[3])
    print(f"hangs (over {a.call_timeout:.0f} s of one call busy, or {10 * a.call_timeout:.0f} s in all): {len(hangs)}")
    for e in hangs[:20]:
        print("  call", e[1], e[2])
    print(f"non-finite predictions from finite rows and settings: {len(findings['N'])}")
    for i, text in sorted(findings["N"])[:20]:
        print("  call", i, text[:400])
    print(f"non-identical round trips: {len(findings['T'])}")
    for i, text in sorted(findings["T"])[:20]:
        print("  call", i, text[:400])
    print(f"drawn refusals checked: {by_type_op(by_op, 'ok')}; not refused as drawn: {len(findings['M'])}")
    for i, text in sorted(findings["M"])[:20]:
        print("  call", i, text[:400])
    bad = by_type.get("InternalError", 0) or crashes or hangs or findings["T"] or findings["N"] or findings["M"]
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=50000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--procs", "--jobs", type=int, default=3, help="worker processes at a time")
    ap.add_argument("--batch", type=int, default=500, help="calls per worker")
    ap.add_argument("--call-timeout", type=float, default=60.0, help="seconds one call may take")
    ap.add_argument("--mem-mb", type=int, default=2048, help="address-space limit of a worker")
    ap.add_argument("--replay", nargs=2, type=int, metavar=("SEED", "INDEX"),
                    help="rerun the batch of call INDEX up to that call, printing its traceback")
    ap.add_argument("--worker", nargs=5, type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        seed, start, count, mem_mb, slot = a.worker
        limit_worker(mem_mb, slot)
        worker(seed, start, count)
        return 0
    if a.replay:
        seed, index = a.replay
        start = index - index % a.batch
        worker(seed, start, index - start + 1, verbose=True)
        return 0

    t0 = time.time()
    starts = list(range(0, a.calls, a.batch))
    with concurrent.futures.ThreadPoolExecutor(a.procs) as pool:
        futures = [pool.submit(run_batch, a, n % a.procs, s, min(a.batch, a.calls - s)) for n, s in enumerate(starts)]
        batches = [f.result() for f in futures]
    return summary(a, batches, time.time() - t0)


if __name__ == "__main__":
    sys.exit(main())
