"""`fit` and `fit_binned` are two roads to one model: the same arrays and
settings, the evaluation set given to `fit` and to the KorvaneDataset, give
the same predictions bit for bit. The exceptions are the phases that
`fit_binned` skips (binning and derived features): those it refuses, or the
docs say it trains without them."""
import numpy as np
import pytest

import korvane

ROUNDS = 20  # from 16 trees the corrective refit acts
N_NUMERIC = 5

# Every technique of the bench catalogue that is not a derived-feature phase,
# as (settings, acts on categorical columns). Values that the catalogue
# takes from the data are fixed here for the sets below.
SETTINGS = [
    dict(max_depth=3), dict(max_depth=8), dict(num_bins=16), dict(lambda_reg=10.0), dict(gamma=1.0),
    dict(min_child_weight=10.0), dict(l1_reg=1.0), dict(subsample_rate=0.7),
    dict(subsample_rate=0.7, use_bootstrap=True), dict(use_bootstrap=True), dict(colsample_bytree=0.5),
    dict(colsample_bylevel=0.5), dict(grow_policy="leafwise"), dict(grow_policy="leafwise", max_leaves=16),
    dict(max_leaves=16), dict(grow_policy="trunk1_balanced"), dict(grow_policy="oblivious"),
    dict(grow_policy="adaptive"), dict(vertical_init=True), dict(vertical_init=True, vertical_init_cycles=4),
    dict(base_score=0.5), dict(n_refine=2), dict(n_refine=2, refine_alpha=0.5), dict(n_leaf_splits=2),
    dict(n_refine=1, refine_every=5), dict(early_stopping_rounds=5),
    dict(early_stopping_rounds=5, keep_all_trees=True), dict(eval_metric="auc"), dict(honest=True),
    dict(honest=True, honest_fraction=0.3), dict(honest=True, honest_arbitration=True),
    dict(feature_gain_prior=[0.5, 0.75, 1.0, 1.25, 1.5]), dict(thermal=0.1), dict(thermal=1.0),
    dict(thermal=1.0, thermal_n_exp=1.0, thermal_depth_gamma=0.5), dict(stein_leaves=True),
    dict(stein_levels=True), dict(n_trees_per_round=2), dict(n_trees_per_round=4), dict(grad_clip=0.5),
    dict(random_strength=1.0), dict(bagging_temperature=1.0), dict(huber_delta=0.5),
    dict(monotone_constraints=[1, 0, 0, 0, 0]), dict(leaf_linear=True), dict(leaf_quadratic=True),
    dict(leaf_linear=True, leaf_quadratic=True), dict(leaf_linear=True, n_refine=1),
    dict(leaf_linear=True, n_leaf_splits=1), dict(leaf_correction=1), dict(leaf_correction=2),
    dict(grad_momentum=0.5), dict(gain_penalty=1.0), dict(split_pessimism=1.0),
    dict(split_contrast_penalty=1.0), dict(signal_gate=1.0), dict(fold_ordered=4),
    dict(self_score_splits=True), dict(hetero_trees=True), dict(hetero_trees=True, n_trees_per_round=3),
    dict(dart_rate=0.1), dict(dart_rate=0.5), dict(max_delta_step=0.5), dict(main_effect_interval=5),
    dict(main_effect_interval=5, main_effect_depth=2), dict(cyclic_features=True),
    dict(cyclic_features=True, cyclic_max_features_per_round=3),
    dict(cyclic_features=True, adaptive_cyclic_order=True),
    dict(cyclic_features=True, cyclic_partner_features=True),
    dict(cyclic_features=True, cyclic_partner_features=True, cyclic_partner_min_pressure_ratio=1.0,
         cyclic_partner_bins=4),
    dict(cyclic_features=True, cyclic_feature_reuse=True), dict(cyclic_features=True, cyclic_revisit_trees=2),
    dict(lambda_schedule=1.0), dict(extra_trees=True), dict(label_smooth=0.1), dict(multi_output_tree=True),
    dict(multiclass_pair_sequence=True), dict(multiclass_coupled_leaves=True),
    dict(multi_output_tree=True, multiclass_coupled_leaves=True),
    dict(multi_output_tree=True, ncl_lambda=0.5, n_trees_per_round=2), dict(class_weights=[1.0, 2.0, 1.0]),
    dict(honest=True, complement_debias_mode=1), dict(honest=True, complement_debias_mode=3),
    dict(phase_schedule="0.3:2,0.6:4"), dict(ncl_lambda=0.5, n_trees_per_round=2),
    dict(ncl_lambda=0.5, n_trees_per_round=4), dict(adaptive_root_anchor=True),
    dict(sparse_oblique_splits=True), dict(interval_splits=True), dict(adam_beta2=0.9), dict(ortho_alpha=0.5),
    dict(ortho_alpha=2.0), dict(split_criterion="rank"), dict(split_criterion="sign"),
    dict(split_criterion="auc"), dict(rank_mix_alpha=0.5), dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.5),
    dict(rank_mix_alpha=0.5, rank_pair_temperature=4.0), dict(binary_focus_gamma=2.0),
    dict(binary_focus_gamma=2.0, binary_focus_end_frac=0.5), dict(residual_focus_alpha=1.0),
    dict(residual_focus_alpha=1.0, residual_focus_max_scale=4.0),
    dict(residual_focus_alpha=1.0, residual_focus_mode="split"),
    dict(residual_focus_alpha=1.0, residual_focus_hessian_mode="true"),
    dict(residual_focus_alpha=1.0, residual_focus_hessian_mode="raw"),
    dict(residual_focus_alpha=1.0, residual_focus_redescend_tau=2.0),
    dict(feature_view_groups=[0, 1, 2, 0, 1]), dict(leaf_trim_pct=0.1), dict(leaf_median=True),
    dict(leaf_median_blend=0.5), dict(leaf_mad_clip=3.0), dict(leaf_adaptive_blend_kappa=1.0),
    dict(ordered_boost=True), dict(ordered_boost=True, subsample_rate=0.7),
    dict(goss_top_rate=0.2, goss_other_rate=0.1), dict(corrective_block_refit=True),
    dict(corrective_block_refit=True, corrective_blocks=4, corrective_lambda=10.0, corrective_blend=0.5),
    dict(corrective_block_refit=True, corrective_audit_fraction=0.2), dict(leaf_eb=True),
    dict(leaf_eb=True, leaf_eb_min_trees=10, leaf_eb_scale=2.0), dict(leaf_sibling_smooth=0.2),
    dict(hierarchical_shrinkage=1.0), dict(hierarchical_shrinkage=10.0), dict(adaptive_leaf_experts=True),
    dict(expert_leaf_admission=True), dict(expert_leaf_admission=True, expert_min_leaf=16),
    dict(newton_decrement_cap=1.0), dict(lookahead_alpha=0.5), dict(sign_confidence_gamma=1.0),
    dict(soft_predict_bandwidth=0.5), dict(soft_leaf_bandwidth=0.5),
    dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=3), dict(soft_leaf_bandwidth=-1.0),
    dict(leaf_var_shrink=1.0), dict(jensen_train_temp=2.0),
]
CATEGORICAL_SETTINGS = [
    dict(), dict(cat_smooth=10.0), dict(cat_lookup_smooth=10.0), dict(adaptive_cat_lookup_smooth=True),
    dict(max_cat_bins=4), dict(cat_audit_strength=1.0), dict(cat_offset_smooth=10.0, cat_offset_passes=2),
    dict(jit_catpair_enabled=True),
    dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32, jit_catpair_top_k=3, jit_catpair_k_buckets=4,
         jit_catpair_max_node_depth=3, jit_catpair_gain_margin=1.0),
    dict(soft_leaf_bandwidth=-1.0), dict(corrective_block_refit=True), dict(leaf_linear=True, n_refine=1),
]


def make_sets(task, categorical):
    """Training, evaluation and test rows: five numeric columns, and with
    `categorical` two code columns of 4 and 9 levels that carry signal."""
    rng = np.random.default_rng(17)
    n = 500
    x = rng.normal(size=(n, N_NUMERIC))
    f = 1.2 * x[:, 0] - 0.8 * x[:, 1] + 0.6 * np.sin(2 * x[:, 2]) + 0.4 * x[:, 3] * x[:, 4]
    if categorical:
        codes = np.column_stack([rng.integers(0, 4, n), rng.integers(0, 9, n)]).astype(np.float64)
        f = f + np.array([-0.8, 0.0, 0.5, 1.0])[codes[:, 0].astype(int)] + 0.1 * codes[:, 1]
        x = np.column_stack([x, codes])
    if task == "regression":
        y = 3.0 + f + 0.4 * rng.normal(size=n)
    elif task == "binary":
        y = (f + 0.6 * rng.normal(size=n) > 0).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * f)).astype(np.float64)
    else:
        y = np.digitize(f + 0.5 * rng.normal(size=n), [-0.7, 0.7]).astype(np.float64)
    x = np.ascontiguousarray(x)
    return (x[:300], y[:300]), (x[300:400], y[300:400]), x[400:]


def starts(task, n_rows, n_classes, with_start):
    """init_score and sample_weight of the training rows, or neither."""
    if not with_start:
        return {}
    rng = np.random.default_rng(23)
    extra = dict(init_score=rng.normal(scale=0.3, size=n_rows * n_classes) + (2.0 if task == "regression" else 0.0))
    if task != "multiclass":  # multiclass refuses weights on both roads
        extra["sample_weight"] = rng.uniform(0.25, 2.0, size=n_rows)
    return extra


def both_roads(task, settings, categorical, with_start):
    """The test predictions of the two roads, or the error each raised."""
    (x, y), (ex, ey), xte = make_sets(task, categorical)
    kw = dict(task=task, learning_rate=0.2, seed=5, **settings)
    cat = [False] * N_NUMERIC + [True, True] if categorical else []
    extra = starts(task, len(y), 3 if task == "multiclass" else 1, with_start)
    out = []
    for road in ("fit", "fit_binned"):
        m = korvane.KorvaneModel(cat_features=cat, **kw)
        try:
            if road == "fit":
                m.fit(x, y, ROUNDS, eval_x=ex, eval_y=ey, **extra)
            else:
                ds = korvane.KorvaneDataset(x, y, cat_features=cat, num_bins=settings.get("num_bins", 256),
                                            max_cat_bins=settings.get("max_cat_bins", 0), eval_x=ex, eval_y=ey)
                m.fit_binned(ds, ROUNDS, **extra)
        except ValueError as e:
            out.append(f"ValueError: {e}")
            continue
        out.append(np.asarray(m.predict(xte)))
    return out


def assert_same(a, b):
    if isinstance(a, str) or isinstance(b, str):
        assert a == b
    else:
        assert a.tobytes() == b.tobytes(), f"largest difference {np.max(np.abs(a - b))}"


def label(s):
    return ",".join(f"{k}={v}" for k, v in s.items()) or "plain"


@pytest.mark.parametrize("with_start", [False, True], ids=["eval", "eval+init+weights"])
@pytest.mark.parametrize("settings", SETTINGS, ids=label)
def test_both_roads_give_the_same_model(settings, with_start):
    for task in ("regression", "binary", "multiclass"):
        assert_same(*both_roads(task, settings, False, with_start))


@pytest.mark.parametrize("with_start", [False, True], ids=["eval", "eval+init+weights"])
@pytest.mark.parametrize("settings", CATEGORICAL_SETTINGS, ids=label)
def test_both_roads_give_the_same_model_on_categorical_columns(settings, with_start):
    for task in ("regression", "binary", "poisson"):
        assert_same(*both_roads(task, settings, True, with_start))


@pytest.mark.parametrize("settings", [dict(n_refine=2), dict(vertical_init=True), dict(soft_leaf_bandwidth=0.5),
                                      dict(corrective_block_refit=True)], ids=label)
def test_poisson_takes_the_same_road(settings):
    for with_start in (False, True):
        assert_same(*both_roads("poisson", settings, False, with_start))


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("settings", [dict(corrective_block_refit=True), dict(soft_leaf_bandwidth=0.5),
                                      dict(soft_leaf_bandwidth=-1.0), dict(leaf_linear=True, n_refine=1)],
                         ids=label)
def test_the_checks_after_the_rounds_read_the_evaluation_rows_of_fit(settings, task):
    # Whether the refit, the soft leaves or the leaf terms are kept rests on
    # the evaluation rows: the training rows, held-out rows, rows whose
    # labels are turned around, and none cannot all give one model.
    (x, y), (ex, ey), xte = make_sets(task, False)
    turned = 2 * ey.mean() - ey if task == "regression" else 1.0 - ey
    models = set()
    for eval_rows in (dict(eval_x=x, eval_y=y), dict(eval_x=ex, eval_y=ey), dict(eval_x=ex, eval_y=turned), {}):
        m = korvane.KorvaneModel(task=task, learning_rate=0.2, seed=5, **settings)
        m.fit(x, y, ROUNDS, **eval_rows)
        models.add(m.predict(xte).tobytes())
    assert len(models) > 1


@pytest.mark.parametrize("settings", [dict(auto_interactions=True), dict(auto_cat_interactions=True),
                                      dict(jit_ltso_enabled=True)], ids=label)
def test_fit_binned_refuses_the_phases_it_cannot_run(settings):
    (x, y), (ex, ey), _ = make_sets("regression", True)
    cat = [False] * N_NUMERIC + [True, True]
    m = korvane.KorvaneModel(cat_features=cat, **settings)
    with pytest.raises(ValueError, match="^fit_binned cannot reuse cached bins"):
        m.fit_binned(korvane.KorvaneDataset(x, y, cat_features=cat, eval_x=ex, eval_y=ey), ROUNDS)
    assert m.n_trees() == 0


@pytest.mark.parametrize("settings", [dict(supervised_bins=True), dict(cat_fold_evidence=True)], ids=label)
def test_fit_binned_trains_without_the_binning_phases_the_docs_name(settings):
    # The dataset's bins are made without the target and without fold
    # evidence: these settings leave fit_binned's model as it is without them.
    (x, y), (ex, ey), xte = make_sets("binary", True)
    cat = [False] * N_NUMERIC + [True, True]
    ds = korvane.KorvaneDataset(x, y, cat_features=cat, eval_x=ex, eval_y=ey)
    preds = []
    for s in (settings, {}):
        m = korvane.KorvaneModel(task="binary", cat_features=cat, seed=5, **s)
        m.fit_binned(ds, ROUNDS)
        preds.append(m.predict(xte).tobytes())
    assert preds[0] == preds[1]


# Settings that read the raw training rows or the evaluation rows through
# the dataset, as (task, settings).
RAW_READERS = [
    ("regression", dict(vertical_init=True)), ("binary", dict(corrective_block_refit=True)),
    ("regression", dict(soft_leaf_bandwidth=-1.0)), ("binary", dict(leaf_linear=True, n_refine=1)),
    ("poisson", dict(cat_offset_smooth=10.0, cat_offset_passes=2)),
    ("regression", dict(early_stopping_rounds=3, vertical_init=True)),
]


def test_one_dataset_serves_many_fits_at_once_and_its_models_outlive_it():
    # fit_binned reads the dataset's raw rows and evaluation part in place:
    # fits that run one after another, fits that run at the same time on
    # other threads, and models whose dataset is gone must all equal `fit`.
    import gc
    import threading
    (x, y), (ex, ey), xte = make_sets("poisson", True)  # counts: binary takes them cut at 1
    cat = [False] * N_NUMERIC + [True, True]
    ds = korvane.KorvaneDataset(x, y, cat_features=cat, eval_x=ex, eval_y=ey)
    expected = []
    for task, s in RAW_READERS:
        m = korvane.KorvaneModel(task=task, cat_features=cat, learning_rate=0.2, seed=5, **s)
        m.fit(x, np.minimum(y, 1.0) if task == "binary" else y, ROUNDS, eval_x=ex,
              eval_y=np.minimum(ey, 1.0) if task == "binary" else ey)
        expected.append(m.predict(xte).tobytes())

    def fit_binned(task, s, data):
        m = korvane.KorvaneModel(task=task, cat_features=cat, learning_rate=0.2, seed=5, **s)
        m.fit_binned(data[task == "binary"], ROUNDS)
        return m

    binary_y, binary_ey = np.minimum(y, 1.0), np.minimum(ey, 1.0)
    data = (ds, korvane.KorvaneDataset(x, binary_y, cat_features=cat, eval_x=ex, eval_y=binary_ey))
    one_by_one = [fit_binned(task, s, data) for task, s in RAW_READERS]
    at_once = [None] * len(RAW_READERS)

    def run(i):
        at_once[i] = fit_binned(*RAW_READERS[i], data)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(RAW_READERS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    del ds, data
    gc.collect()
    for i, (task, s) in enumerate(RAW_READERS):
        assert one_by_one[i].predict(xte).tobytes() == expected[i], (task, s)
        assert at_once[i].predict(xte).tobytes() == expected[i], (task, s)
