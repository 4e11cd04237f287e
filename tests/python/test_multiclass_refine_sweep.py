"""The in-loop multiclass refit (refine_every) against the same model
without it: each tree is refit to its leaves' optimum given the others and
held at the learning rate, and at 1/T with T trees a round, so a sweep
re-estimates the trees instead of boosting them further."""
import functools

import numpy as np
import pytest

import korvane
from model_files import saved

N_FIT = 900


def four_classes(n=1500, seed=11):
    # Four classes ordered along one latent score: a set on which more
    # boosting than the rounds asked for overfits within a few dozen rounds.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
    y = np.argmax(np.outer(f, np.arange(4) - 1.5) + 0.5 * rng.normal(size=(n, 4)), axis=1)
    return x, y.astype(np.float64)


X, Y = four_classes()
FIT, TEST = slice(0, N_FIT), slice(N_FIT, None)


def log_loss(z, y):
    z = z - z.max(axis=1, keepdims=True)
    lp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-lp[np.arange(len(y)), y.astype(int)].mean())


@functools.lru_cache(maxsize=None)
def test_loss(**kw):
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, **kw)
    m.fit(X[FIT], Y[FIT], 60)
    return log_loss(np.asarray(m.predict(X[TEST])).reshape(-1, 4), Y[TEST])


test_loss.__test__ = False  # a helper, not a test


def prior_loss():
    p = np.bincount(Y[FIT].astype(int), minlength=4) / N_FIT
    return log_loss(np.tile(np.log(p), (len(Y[TEST]), 1)), Y[TEST])


@pytest.mark.parametrize("trees", [1, 4], ids=["1-tree", "4-trees"])
@pytest.mark.parametrize("multi_output", [False, True], ids=["per-class", "multi-output"])
@pytest.mark.parametrize("every", [1, 5])
def test_refine_sweep_stays_near_the_model_without_it(every, multi_output, trees):
    # Before: a sweep moved every tree one more learning-rate step toward
    # its refit, some 400 extra steps per class by round 60 (T times that
    # with T trees a round): 1.4 to 1.7 x the loss without the sweep, near
    # the class prior.
    plain = test_loss(multi_output_tree=multi_output, n_trees_per_round=trees)
    refined = test_loss(multi_output_tree=multi_output, n_trees_per_round=trees, refine_every=every)
    assert refined < prior_loss()
    assert refined <= 1.3 * plain, (refined, plain)


def test_refine_sweep_keeps_the_trees_of_a_round_apart():
    # Four trees a round share one step; refit alone, each took the whole
    # step and the round's trees together four.
    one = test_loss(refine_every=5)
    four = test_loss(refine_every=5, n_trees_per_round=4)
    assert four <= 1.15 * one, (four, one)


@pytest.mark.parametrize("kw", [dict(refine_every=5), dict(refine_every=1, n_trees_per_round=4),
                                dict(refine_every=5, n_refine=1)])
def test_refine_sweep_keeps_the_hessian_sums_the_trees_were_grown_on(kw, tmp_path):
    # The weak-split pruning after n_refine and predict_pruned weigh each
    # leaf by its hessian sum. Before, the sweep wrote the leaves' sums at
    # its own, nearly fitted margins, tiny next to those of the inner nodes
    # above them: the pruning then took most splits for weak (digits with
    # n_refine=1 and refine_every=25: training loss 0.10, 0.03 without it).
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, **kw)
    m.fit(X[FIT], Y[FIT], 20)
    checked = 0
    for tree in saved(m, tmp_path)["model"]["trees"]:
        h, left, right = tree["node_h_sum"], tree["left_children"], tree["right_children"]
        for node, feature in enumerate(tree["split_features"]):
            if feature == 0xFFFFFFFF:
                continue
            assert h[node] == pytest.approx(h[left[node]] + h[right[node]], rel=1e-9, abs=1e-12)
            checked += 1
    assert checked > 0


def digits_fit_and_test():
    from sklearn.datasets import load_digits
    x, y = load_digits(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    x, y = np.ascontiguousarray(x[order], dtype=float), y[order].astype(float)
    return (x[:1000], y[:1000]), (x[1000:], y[1000:])


def test_pruning_after_n_refine_keeps_the_splits_the_sweeps_spread_the_fit_over():
    # The sweeps leave each tree a small part of the fit, next to trees that
    # cover the same signal. The weak-split pruning after n_refine tested
    # each split on its own tree's step and merged most of them at once:
    # training loss 0.055 against 0.023 without n_refine, test 0.199
    # against 0.149 (at 300 rounds with refine_every=50: test 0.91 against
    # 0.12). Read at the whole model's step across it, a split the fit rests
    # on is kept.
    (xf, yf), (xt, yt) = digits_fit_and_test()

    def losses(**kw):
        m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, max_depth=3, refine_every=50, **kw)
        m.fit(xf, yf, 150)
        return [log_loss(np.asarray(m.predict(x)).reshape(-1, 10), y) for x, y in ((xf, yf), (xt, yt))]

    swept_fit, swept_test = losses()
    refined_fit, refined_test = losses(n_refine=1)
    assert refined_fit <= 1.5 * swept_fit, (refined_fit, swept_fit)
    assert refined_test <= 1.1 * swept_test, (refined_test, swept_test)


def iris_fit_and_test():
    from sklearn.datasets import load_iris
    x, y = load_iris(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    x, y = np.ascontiguousarray(x[order], dtype=float), y[order].astype(float)
    return (x[:90], y[:90]), (x[90:], y[90:])


@functools.lru_cache(maxsize=None)
def iris_losses(**kw):
    """The training loss after every round (the training rows as the
    evaluation set) and the test loss of a 300-round fit on 90 iris rows."""
    (xf, yf), (xt, yt) = iris_fit_and_test()
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, **kw)
    m.fit(xf, yf, 300, eval_x=xf, eval_y=yf)
    return np.asarray(m.val_loss_history()), log_loss(np.asarray(m.predict(xt)).reshape(-1, 3), yt)


iris_losses.__test__ = False  # a helper, not a test


@pytest.mark.parametrize("kw", [dict(refine_every=5), dict(refine_every=1), dict(refine_every=50, n_refine=1),
                                dict(refine_every=5, multi_output_tree=True),
                                dict(refine_every=5, n_trees_per_round=2),
                                dict(refine_every=5, multiclass_pair_sequence=True),
                                dict(refine_every=5, ordered_boost=True),
                                dict(refine_every=5, fold_ordered=True)],
                         ids=lambda kw: "-".join(f"{k}={v}" for k, v in kw.items()))
def test_sweeps_refit_against_the_model_not_the_leave_one_out_margins(kw):
    # The rounds add each tree to the training margins at every row's
    # leave-one-out value. The sweep took each tree out and put it back at
    # the values the model keeps, so the leave-one-out offsets of the trees
    # as grown stayed in the margins, and every sweep refit the trees
    # against rows that looked less fitted than the model has them: from
    # round 130 on the training loss rose at every sweep (0.035 to 0.138
    # by round 300, 0.23 with refine_every=50 and n_refine=1) and the test
    # loss with it (0.63 against 0.19 without sweeps). Refit against the
    # model's own margins, the sweeps keep the training loss falling.
    train, test = iris_losses(**kw)
    _, plain = iris_losses()
    assert train[-1] <= 1.1 * train.min(), (train.min(), int(train.argmin()) + 1, train[-1])
    assert test <= 1.2 * plain, (test, plain)
