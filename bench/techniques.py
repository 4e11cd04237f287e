"""Switches every training technique on alone and compares it with the plain
model and with the mean/prior model, on five small data sets:

  diabetes    regression, 442 rows x 10 (unscaled)
  cancer      binary, 569 rows x 30
  friedman1   regression, make_friedman1(3000, noise=1.0), 3,000 rows x 10
  digits      multiclass, 1,797 rows x 64, 10 classes
  iris        multiclass, 150 rows x 4, 3 classes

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

Two more modes walk what single settings cannot show.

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
(the code columns of a set are marked in cat_features in every fit on it).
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

--weights, --history and --binned check promises of the plain model for
every technique on the tasks of the pairs mode: see technique_promises.py.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/techniques.py
           [--pairs | --start far | --triples N [--seed S] | --weights |
            --history | --binned] [--quick] [--only NAME[,NAME..]]
           [--tasks diabetes,cancer,..] [--jobs 3] [--flagged]
--only keeps the rows whose label contains one of the names; --quick fits
60 rounds; --flagged prints only the flagged and failed rows (the pairs
mode prints only those). --tasks names the mode's own tasks.
"""
import argparse
import hashlib
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROUNDS, QUICK_ROUNDS, LR, SEED = 300, 60, 0.1, 7
BASE = dict(learning_rate=LR, seed=SEED)
TASKS = ["diabetes", "cancer", "friedman1", "digits", "iris"]
KIND = {"diabetes": "regression", "friedman1": "regression", "cancer": "binary",
        "digits": "multiclass", "iris": "multiclass"}
SYNTHETIC = {"counts": "poisson", "classes4": "multiclass", "interact": "regression",
             "outliers": "regression", "counts-int": "poisson", "counts-cat": "poisson",
             "counts-rare": "poisson", "flipped": "binary", "cat-binary": "binary",
             "rare-binary": "binary", "classes7": "multiclass",
             "classes6-cat": "multiclass"}
# Sets whose last columns are category codes of their own: every fit on them
# marks those columns in cat_features.
NATIVE_CATS = {"counts-cat": 1, "cat-binary": 3, "classes6-cat": 1}
R, B, M = "regression", "binary", "multiclass"
RB, RBM, BM = (R, B), (R, B, M), (B, M)


def _codes(rng, n, levels):
    """Category codes 0..levels-1 with a long tail: a few levels hold most
    rows and many hold a handful."""
    p = 1.0 / np.arange(1, levels + 1)
    return rng.choice(levels, size=n, p=p / p.sum())


def synthetic(name):
    """The sets the combination and far-start modes add: item-sized data on
    which the interactions they look for show within 60 rounds, in shapes
    the bundled sets lack (few features with strong interactions, outliers
    and flipped labels, six or more classes, category codes of many
    levels)."""
    if name == "counts":
        # poisson counts, mean about 2.3
        rng = np.random.default_rng(7)
        x = rng.normal(size=(1500, 6))
        y = rng.poisson(np.exp(0.5 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] + 0.7))
    elif name == "classes4":
        # four classes ordered along one latent score
        rng = np.random.default_rng(11)
        x = rng.normal(size=(1500, 6))
        f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
        y = np.argmax(np.outer(f, np.arange(4) - 1.5) + 0.5 * rng.normal(size=(1500, 4)), axis=1)
    elif name == "interact":
        # four features, the signal almost all in two products
        rng = np.random.default_rng(21)
        x = rng.normal(size=(1500, 4))
        y = (2 * x[:, 0] * x[:, 1] + 1.5 * np.sin(2 * x[:, 2]) * x[:, 3] + 0.5 * x[:, 0]
             + 0.3 * rng.normal(size=1500))
    elif name == "outliers":
        # friedman-like signal; load() puts gross errors in 5% of the training labels
        rng = np.random.default_rng(22)
        x = rng.random(size=(1500, 8))
        y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
             + 5 * x[:, 4] + rng.normal(size=1500))
    elif name == "counts-int":
        # poisson counts driven by an interaction, mean about 2
        rng = np.random.default_rng(23)
        x = rng.normal(size=(1500, 4))
        y = rng.poisson(np.exp(0.6 * x[:, 0] * x[:, 1] + 0.5 * np.sin(2 * x[:, 2]) + 0.4))
    elif name == "counts-cat":
        # poisson counts with a 40-level category code as the last column
        rng = np.random.default_rng(24)
        x = rng.normal(size=(1500, 4))
        code = _codes(rng, 1500, 40)
        effect = rng.normal(scale=0.5, size=40)
        y = rng.poisson(np.exp(0.4 * x[:, 0] + effect[code] + 0.5))
        x = np.column_stack([x, code])
    elif name == "counts-rare":
        # rare counts: mean about 0.2, most rows 0
        rng = np.random.default_rng(44)
        x = rng.normal(size=(1500, 5))
        y = rng.poisson(np.exp(0.8 * x[:, 0] - 2.0))
    elif name == "rare-binary":
        # binary with about 6% positives
        from sklearn import datasets
        x, y = datasets.make_classification(n_samples=1500, n_features=8, n_informative=4,
                                            weights=[0.95], flip_y=0.01, random_state=41)
    elif name == "flipped":
        # binary with a fifth of the labels flipped
        from sklearn import datasets
        x, y = datasets.make_classification(n_samples=1500, n_features=10, n_informative=5,
                                            flip_y=0.2, random_state=25)
    elif name == "cat-binary":
        # three numeric columns and category codes of 5, 12 and 60 levels
        rng = np.random.default_rng(26)
        x = rng.normal(size=(1500, 3))
        codes = [_codes(rng, 1500, lv) for lv in (5, 12, 60)]
        effects = [rng.normal(scale=s, size=lv) for s, lv in ((0.8, 5), (0.6, 12), (0.7, 60))]
        logit = x[:, 0] - 0.5 * x[:, 1] * x[:, 2] + sum(e[c] for e, c in zip(effects, codes)) - 0.2
        y = (rng.random(1500) < 1 / (1 + np.exp(-logit))).astype(float)
        x = np.column_stack([x] + codes)
    elif name == "classes7":
        # seven overlapping classes, 15% of the labels flipped
        from sklearn import datasets
        x, y = datasets.make_classification(n_samples=1500, n_features=10, n_informative=7,
                                            n_redundant=1, n_classes=7, n_clusters_per_class=1,
                                            flip_y=0.15, class_sep=0.8, random_state=27)
    else:
        # classes6-cat: six classes, three numeric columns and a 50-level code
        rng = np.random.default_rng(28)
        x = rng.normal(size=(1500, 3))
        code = _codes(rng, 1500, 50)
        scores = x @ rng.normal(size=(3, 6)) + rng.normal(scale=0.8, size=(50, 6))[code]
        y = np.argmax(scores + 0.7 * rng.gumbel(size=(1500, 6)), axis=1)
        x = np.column_stack([x, code])
    return x, y


def load(name):
    if name in SYNTHETIC:
        x, y = synthetic(name)
    else:
        from sklearn import datasets
        if name == "diabetes":
            x, y = datasets.load_diabetes(return_X_y=True, scaled=False)
        elif name == "cancer":
            x, y = datasets.load_breast_cancer(return_X_y=True)
        elif name == "friedman1":
            x, y = datasets.make_friedman1(n_samples=3000, noise=1.0, random_state=0)
        elif name == "digits":
            x, y = datasets.load_digits(return_X_y=True)
        else:
            x, y = datasets.load_iris(return_X_y=True)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    order = np.random.default_rng(0).permutation(len(y))
    a, b = int(0.6 * len(y)), int(0.8 * len(y))
    parts = order[:a], order[a:b], order[b:]
    splits = [(x[p], y[p]) for p in parts]
    if name == "outliers":
        # gross errors in 5% of the training labels only: the test rows stay clean
        ytr = splits[0][1].copy()
        rng = np.random.default_rng(29)
        bad = rng.random(len(ytr)) < 0.05
        ytr[bad] += rng.choice([-1.0, 1.0], size=bad.sum()) * rng.uniform(30, 80, size=bad.sum())
        splits[0] = (splits[0][0], ytr)
    return splits


def with_cat_codes(splits):
    """Appends two integer code columns (octiles of the two features that
    correlate best with the target, edges from the training part)."""
    (xtr, ytr) = splits[0]
    corr = [abs(np.corrcoef(xtr[:, f], ytr)[0, 1]) if np.std(xtr[:, f]) > 0 else 0.0
            for f in range(xtr.shape[1])]
    best = np.argsort(np.nan_to_num(corr))[::-1][:2]
    edges = [np.quantile(xtr[:, f], np.linspace(0, 1, 9)[1:-1]) for f in best]
    out = []
    for x, y in splits:
        codes = [np.searchsorted(e, x[:, f], side="right").astype(np.float64)
                 for f, e in zip(best, edges)]
        out.append((np.ascontiguousarray(np.column_stack([x] + codes)), y))
    return out


def softmax_logloss(y, margins, k):
    z = margins.reshape(len(y), k)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())


def binary_logloss(y, margin):
    # log(1 + e^-m) for positives, log(1 + e^m) for negatives, stably
    s = np.where(y > 0.5, -margin, margin)
    return float(np.mean(np.logaddexp(0.0, s)))


def poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-12)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


def metric(task, y, pred, k):
    if task == "multiclass":
        return softmax_logloss(y, pred, k)
    if task == "binary":
        return binary_logloss(y, pred)
    if task == "poisson":
        return poisson_deviance(y, pred)
    return float(np.sqrt(np.mean((pred - y) ** 2)))


def mean_model(task, ytr, yte, k):
    if task == "multiclass":
        prior = np.bincount(ytr.astype(int), minlength=k) / len(ytr)
        return softmax_logloss(yte, np.tile(np.log(np.maximum(prior, 1e-15)), len(yte)), k)
    if task == "binary":
        p = ytr.mean()
        return binary_logloss(yte, np.full(len(yte), math.log(p / (1 - p))))
    if task == "poisson":
        return poisson_deviance(yte, np.full(len(yte), ytr.mean()))
    return float(np.sqrt(np.mean((yte - ytr.mean()) ** 2)))


# Each technique: (label, settings, kinds it applies to, uses the code columns).
# A settings entry may be a function of (task name, training data) for values
# that depend on the feature count or the target scale.
def _nf(t, x, y):
    return x.shape[1]


def _ystd(t, x, y):
    return float(np.std(y)) if KIND.get(t, SYNTHETIC.get(t)) == "regression" else 1.0


TECHNIQUES = [
    ("max_depth 3", dict(max_depth=3), RBM, False),
    ("max_depth 10", dict(max_depth=10), RBM, False),
    ("num_bins 16", dict(num_bins=16), RBM, False),
    ("lambda_reg 10", dict(lambda_reg=10.0), RBM, False),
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
_DATA = {}


def data(name, cat):
    key = (name, cat)
    if key not in _DATA:
        splits = load(name)
        _DATA[key] = with_cat_codes(splits) if cat else splits
    return _DATA[key]


def classes(task, ytr):
    return int(ytr.max()) + 1 if task == "multiclass" else 1


def cat_flags(name, cat, n_columns):
    """cat_features for a fit on set `name`: its own code columns, then the
    two code columns of the categorical rows."""
    marked = NATIVE_CATS.get(name, 0) + (2 if cat else 0)
    return dict(cat_features=[False] * (n_columns - marked) + [True] * marked) if marked else {}


def resolve(settings, name, cat):
    """A technique's settings as a plain dict (the functions of the data
    are called on the training part)."""
    if callable(settings):
        (xtr, ytr) = data(name, cat)[0]
        settings = settings(name, xtr, ytr)
    return dict(settings)


def fit_predict(name, task, cat, settings, rounds, start=None, repeat=1):
    """One fit of `settings` over the base settings on data set `name`:
    returns (test metric, best fit seconds of `repeat`, hash of the test
    predictions) or the error text. `start` is a constant margin per row
    (one per class for "multiclass"; on the log scale for "poisson") given as
    init_score to the training, evaluation and test rows alike."""
    import korvane
    (xtr, ytr), (xev, yev), (xte, yte) = data(name, cat)
    kw = dict(BASE, task=task)
    kw.update(settings)
    kw.update(cat_flags(name, cat, xtr.shape[1]))
    k = classes(task, ytr)
    init = {}
    if start is not None:
        margin = np.asarray(start, dtype=np.float64)
        init = dict(init_score=np.tile(margin, len(ytr)), eval_init_score=np.tile(margin, len(yev)))
    try:
        seconds = float("inf")
        for _ in range(repeat):
            model = korvane.KorvaneModel(**kw)
            t0 = time.perf_counter()
            model.fit(xtr, ytr, rounds, eval_x=xev, eval_y=yev, **init)
            seconds = min(seconds, time.perf_counter() - t0)
        if start is None:
            pred = np.asarray(model.predict(xte))
        else:
            pred = np.asarray(model.predict(xte, init_score=np.tile(margin, len(yte))))
        return metric(task, yte, pred, k), seconds, hashlib.sha1(pred.tobytes()).hexdigest()
    except BaseException as e:  # noqa: B036 (internal faults are BaseException)
        if isinstance(e, KeyboardInterrupt):
            raise
        return f"ERROR: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"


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
        kind = KIND[name]
        rows.append((name, "plain", kind, {}, False))
        for label, settings, kinds, cat in TECHNIQUES:
            if kind in kinds and (not only or any(o in label for o in only)):
                rows.append((name, label, kind, settings, cat))
        if name == "diabetes":
            for label, settings in POISSON:
                if label == "poisson plain" or not only or any(o in label for o in only):
                    rows.append((name, label, "poisson", settings, False))
    return rows, [(n, lab, t, c, rounds) for n, lab, t, _, c in rows]


# --- Combination and far-start modes -------------------------------------
# Both name a task by data set and metric task ("classes4-mo" is classes4
# with multi_output_tree=True under every row); poisson rows take the
# techniques of regression.
PAIR_TASKS = {"diabetes": ("diabetes", R, {}), "counts": ("counts", "poisson", {}),
              "cancer": ("cancer", B, {}), "classes4": ("classes4", M, {}),
              "classes4-mo": ("classes4", M, dict(multi_output_tree=True))}
# The sets of other shapes: every mode that walks tasks takes them too.
WIDER = {"interact": ("interact", R, {}), "outliers": ("outliers", R, {}),
         "counts-int": ("counts-int", "poisson", {}), "counts-cat": ("counts-cat", "poisson", {}),
         "counts-rare": ("counts-rare", "poisson", {}),
         "flipped": ("flipped", B, {}), "cat-binary": ("cat-binary", B, {}),
         "rare-binary": ("rare-binary", B, {}),
         "classes7": ("classes7", M, {}), "classes6-cat": ("classes6-cat", M, {}),
         "classes7-mo": ("classes7", M, dict(multi_output_tree=True))}
PAIR_TASKS.update(WIDER)
FAR_TASKS = {"diabetes": ("diabetes", R), "friedman1": ("friedman1", R),
             "diabetes-poisson": ("diabetes", "poisson"), "counts": ("counts", "poisson"),
             "cancer": ("cancer", B), "classes4": ("classes4", M), "iris": ("iris", M),
             "digits": ("digits", M)}
FAR_TASKS.update({t: (name, task) for t, (name, task, base) in WIDER.items() if not base})
# Refinement every few rounds, which the single-setting rows only reach once
# (every 50 rounds): the modes add it to the techniques they walk.
EXTRA = [("refine_every 5", dict(refine_every=5), RBM, False)]
PAIR_ROUNDS = 60
FAR_OFFSET = 2.0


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


def single_stage(tasks, only, rounds, n_jobs):
    """The plain model and every single technique of each task, and which
    techniques act: a technique acts on a task when its fit is accepted and
    its test predictions differ from its base's (plain, or the marked code
    columns for the categorical rows). Returns (singles, their results by
    (task, label), acting techniques by task)."""
    singles, jobs = [], []
    for t in tasks:
        name, task, base = PAIR_TASKS[t]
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


def task_means(tasks):
    out = {}
    for t in tasks:
        name, task, _ = PAIR_TASKS[t]
        splits = data(name, False)
        out[t] = mean_model(task, splits[0][1], splits[2][1], classes(task, splits[0][1]))
    return out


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
    tasks = pick_tasks(PAIR_TASKS, args.tasks)
    t0 = time.perf_counter()
    singles, single_res, acting = single_stage(tasks, only, rounds, args.jobs)
    t1 = time.perf_counter()

    # Stage 2 fits every pair of the acting techniques.
    pairs, jobs, n_skipped = [], [], 0
    for t in tasks:
        name, task, base = PAIR_TASKS[t]
        seen = {(settings_key(s), c) for _, s, c in acting[t]}
        for i, a in enumerate(acting[t]):
            for b in acting[t][i + 1:]:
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
    single_jobs = {(t, label): (PAIR_TASKS[t][0], PAIR_TASKS[t][1], cat, settings, rounds)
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

    print("\nsingle settings flagged (worse than the mean/prior even early-stopped, > 1.5x plain, "
          "or failed; the metric early-stopped last):")
    for t, label, _, _ in singles:
        res, plain = single_res[(t, label)], single_res[(t, "plain")]
        if refused(res):
            continue
        if isinstance(res, str):
            flags = [res]
        else:
            ratio = res[0] / plain[0] if isinstance(plain, tuple) and plain[0] > 0 else float("nan")
            flags = (["WORSE THAN MEAN"] if (t, label) in stopped else []) + (
                [f"{num(ratio, 7, 2)}x PLAIN"] if ratio > 1.5 else [])
        if flags:
            n_flagged += 1
            shown = num(res[0], 10, 4) if isinstance(res, tuple) else ""
            extra = num(stopped[(t, label)], 10, 4) if (t, label) in stopped else ""
            print(f"  {t:12s} {label:48s} {shown:>10s}  {' '.join(flags)} {extra}")

    print("\npairs flagged (worse than the mean/prior even early-stopped, > 2x the worse single, "
          "diverged or failed):")
    print(f"  {'task':12s} {'pair':72s} {'metric':>10s} {'worse 1':>10s}  flag")
    refusals, inherited = {}, []
    for (t, la, lb), res in zip(pairs, pair_res):
        if refused(res):
            refusals.setdefault(res[:110], []).append(f"{t}: {la} + {lb}")
            continue
        worse = max(single_res[(t, la)][0], single_res[(t, lb)][0])
        label = f"{la} + {lb}"
        if isinstance(res, str):
            flags = [res]
        else:
            # Past the mean only because a single already is: shown apart.
            if not res[0] <= mean[t] and not worse <= mean[t]:
                inherited.append((t, label, res[0], worse))
            flags = ([f"WORSE THAN MEAN (early-stopped {num(stopped[(t, label)], 10, 4).strip()})"]
                     if (t, label) in stopped else []) + (
                [f"{num(res[0] / worse, 7, 2)}x WORSE SINGLE"] if res[0] > 2 * worse else [])
        if flags:
            n_flagged += 1
            shown = num(res[0], 10, 4) if isinstance(res, tuple) else ""
            print(f"  {t:12s} {label:72s} {shown:>10s} {num(worse, 10, 4)}  {' '.join(flags)}")
    print(f"\n{n_flagged} rows flagged or failed; "
          f"{sum(len(v) for v in refusals.values())} pairs refused by a ValueError:")
    for msg, which in sorted(refusals.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(which):5d}  {msg}  (e.g. {which[0]})")
    print_overfitting("singles and pairs", 72, overfit)
    print(f"\n{len(inherited)} pairs past the mean/prior with a single past it already:")
    for t, label, metric, worse in inherited:
        print(f"  {t:12s} {label:72s} {num(metric, 10, 4)} {num(worse, 10, 4)}")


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
            name, task, _ = PAIR_TASKS[t]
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
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--tasks", default="")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--flagged", action="store_true")
    ap.add_argument("--pairs", action="store_true")
    ap.add_argument("--start", choices=["far"])
    ap.add_argument("--triples", type=int, default=0, metavar="N")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--weights", action="store_true")
    ap.add_argument("--history", action="store_true")
    ap.add_argument("--binned", action="store_true")
    args = ap.parse_args()
    only = [o for o in args.only.split(",") if o]
    modes = [m for m in ("pairs", "start", "triples", "weights", "history", "binned") if getattr(args, m)]
    if len(modes) > 1:
        sys.exit(f"--{' and --'.join(modes)} are separate runs")
    if args.pairs:
        return pairs_mode(args, only)
    if args.start:
        return far_mode(args, only)
    if args.triples:
        return triples_mode(args, only)
    if modes:
        import technique_promises
        return getattr(technique_promises, modes[0] + "_mode")(args, only)
    tasks = [t for t in (args.tasks or ",".join(TASKS)).split(",") if t]
    for t in tasks:
        if t not in TASKS:
            sys.exit(f"unknown task {t!r}; choose from {','.join(TASKS)}")
    rounds = QUICK_ROUNDS if args.quick else ROUNDS
    rows, jobs = jobs_for(tasks, only, rounds)
    t0 = time.perf_counter()
    with ProcessPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        results = list(pool.map(run_one, jobs))
    print(f"{len(rows)} fits, {rounds} rounds, learning rate {LR}, seed {SEED}, "
          f"{time.perf_counter() - t0:.0f} s wall\n")
    print(f"{'data':10s} {'setting':42s} {'metric':>10s} {'/plain':>7s} {'time':>6s}  flag")
    plain, mean, same_as, n_flagged, n_same = {}, {}, {}, 0, 0
    for (name, label, task, _, cat), res in zip(rows, results):
        # A setting whose test predictions equal those of its base (plain,
        # or the marked code columns for the categorical rows) had no effect.
        if label == "cat_features" and isinstance(res, tuple):
            same_as[(name, task, True)] = res[2]
        key = (name, task)
        if label in ("plain", "poisson plain"):
            plain[key] = res
            if isinstance(res, tuple):
                same_as[(name, task, False)] = res[2]
            splits = data(name, False)
            k = int(splits[0][1].max()) + 1 if task == "multiclass" else 1
            mean[key] = mean_model(task, splits[0][1], splits[2][1], k)
            if not args.flagged:
                print(f"{name:10s} {'mean/prior (' + task + ')':42s} {num(mean[key], 10, 4)}")
        if isinstance(res, str):
            n_flagged += 1
            print(f"{name:10s} {label:42s} {res}")
            continue
        base = plain.get(key)
        ratio = res[0] / base[0] if isinstance(base, tuple) and base[0] > 0 else float("nan")
        tratio = res[1] / base[1] if isinstance(base, tuple) and base[1] > 0 else float("nan")
        flags = []
        if not res[0] <= mean[key]:
            flags.append("WORSE THAN MEAN")
        if ratio > 1.5:
            flags.append("> 1.5x PLAIN")
        n_flagged += bool(flags)
        if label not in ("plain", "poisson plain", "cat_features") and res[2] == same_as.get((name, task, cat)):
            flags.append("(no effect)")
            n_same += 1
        if flags or not args.flagged:
            print(f"{name:10s} {label:42s} {num(res[0], 10, 4)} {num(ratio, 7, 3)} {tratio:6.2f}  "
                  f"{' '.join(flags)}")
    print(f"\n{n_flagged} rows flagged or failed; {n_same} rows with test predictions identical to their base")


if __name__ == "__main__":
    main()
