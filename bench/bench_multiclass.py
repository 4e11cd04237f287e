"""Times multiclass fit + predict of korvane against lightgbm and xgboost
(hist), when they are installed (optional), with the same rounds, depth,
bins, learning rate and L2 penalty, on the cores the process may use (all of them, or those given by taskset):

  synthetic  100,000 x 28 train, 20,000 test rows, 5 classes (non-linear
             class scores), 100 rounds, depth 6, learning rate 0.1, 256 bins

Prints one line per library: fit and predict seconds, their ratio to
korvane's, test log loss and accuracy; then korvane's peak fit memory (a
child under /usr/bin/time -v). A table of korvane's round variants on the
same data follows: plain per-class rounds, fold_ordered 4 (fold tracks of
4 x n_rows x K f64) and multiclass_pair_sequence (one tree per round), with
seconds per round, peak fit memory and test log loss. A second table gives accuracy and log loss on
scikit-learn's bundled load_digits, load_wine and load_iris (stratified
70/30 split, depth 4, learning rate 0.1, 200 rounds).

Usage: PYTHONPATH=build/rel/python [taskset -c 0,1] python3 bench/bench_multiclass.py [--quick] [--no-memory]
       [--variants-only]   (korvane's round variants alone, without the other libraries)

On a machine loaded by other work, libraries whose workers spin while they
wait slow down by orders of magnitude with as many threads as cores; giving
every library the same two or four cores with taskset keeps the comparison fair.
"""
import os
import re
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import available  # noqa: E402

ROUNDS, DEPTH, BINS, LR, LAMBDA, K = 100, 6, 256, 0.1, 1.0, 5


def threads():
    """The processors this process may run on: run the script under taskset to
    give every library the same cores (korvane sizes its pool the same way)."""
    return len(os.sched_getaffinity(0))


def make_problem(quick=False):
    rng = np.random.default_rng(7)
    n, n_test = (100_000, 20_000) if not quick else (20_000, 5_000)
    x = rng.normal(size=(n + n_test, 28))
    w = rng.normal(size=(8, K))
    scores = x[:, :8] @ w
    scores[:, 0] += np.sin(3 * x[:, 8])
    scores[:, 1] += x[:, 9] * x[:, 10]
    scores[:, 2] -= np.abs(x[:, 11])
    scores[:, 3] += np.where(x[:, 12] > 0.5, 1.5, -0.5)
    y = (scores + rng.gumbel(size=scores.shape)).argmax(axis=1).astype(np.float64)
    return x[:n], y[:n], x[n:], y[n:]


def softmax(s):
    e = np.exp(s - s.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def scores_of(y, margins):
    p = softmax(margins)
    idx = y.astype(int)
    return (float(-np.mean(np.log(np.maximum(p[np.arange(len(y)), idx], 1e-300)))),
            float(np.mean(p.argmax(axis=1) == idx)))


def run_korvane(x, y, xt, rounds=ROUNDS, depth=DEPTH, bins=BINS, **variant):
    import korvane
    m = korvane.KorvaneModel(task="multiclass", learning_rate=LR, max_depth=depth, num_bins=bins,
                             lambda_reg=LAMBDA, min_child_weight=1.0, **variant)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    t1 = time.perf_counter()
    margins = m.predict(xt).reshape(len(xt), -1)
    return t1 - t0, time.perf_counter() - t1, margins


def run_lightgbm(x, y, xt, rounds=ROUNDS, depth=DEPTH, bins=BINS):
    import lightgbm as lgb
    k = int(y.max()) + 1
    params = dict(objective="multiclass", num_class=k, learning_rate=LR, max_depth=depth,
                  num_leaves=2**depth, max_bin=bins - 1, lambda_l2=LAMBDA, min_child_weight=1.0,
                  min_data_in_leaf=1, num_threads=threads(), verbose=-1)
    t0 = time.perf_counter()
    booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=rounds)
    t1 = time.perf_counter()
    margins = booster.predict(xt, raw_score=True)
    return t1 - t0, time.perf_counter() - t1, margins


def run_xgboost(x, y, xt, rounds=ROUNDS, depth=DEPTH, bins=BINS):
    import xgboost as xgb
    k = int(y.max()) + 1
    params = dict(objective="multi:softprob", num_class=k, eta=LR, max_depth=depth, max_bin=bins,
                  reg_lambda=LAMBDA, min_child_weight=1.0, tree_method="hist", nthread=threads())
    t0 = time.perf_counter()
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    t1 = time.perf_counter()
    margins = booster.predict(xgb.DMatrix(xt), output_margin=True)
    return t1 - t0, time.perf_counter() - t1, margins


RUNNERS = {"korvane": run_korvane, "lightgbm": run_lightgbm, "xgboost": run_xgboost}


# korvane's round variants compared on the synthetic problem.
VARIANTS = {"per-class": {}, "fold_ordered 4": {"fold_ordered": 4},
            "pair sequence": {"multiclass_pair_sequence": True}}


def peak_memory_mib(quick, variant=None):
    """Maximum resident set size of a child that builds the problem and fits once."""
    code = (f"import sys; sys.path[:0] = {sys.path!r}; import bench_multiclass as b; "
            f"x, y, xt, _ = b.make_problem({quick!r}); b.run_korvane(x, y, xt, **{variant or {}!r})")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True,
                       text=True, env=env)
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(found.group(1)) / 1024 if found else float("nan")


def bundled_sets():
    from sklearn.datasets import load_digits, load_iris, load_wine
    from sklearn.model_selection import train_test_split
    for name, loader in (("load_digits", load_digits), ("load_wine", load_wine), ("load_iris", load_iris)):
        x, y = loader(return_X_y=True)
        yield (name,) + tuple(train_test_split(x.astype(np.float64), y.astype(np.float64), test_size=0.3,
                                               stratify=y, random_state=0))


def main():
    quick = "--quick" in sys.argv
    variants_only = "--variants-only" in sys.argv
    libs = [lib for lib in RUNNERS if available(lib)] if not variants_only else []
    x, y, xt, yt = make_problem(quick)
    print(f"synthetic: {len(x)} x {x.shape[1]} train, {len(xt)} test, {K} classes, {ROUNDS} rounds, "
          f"depth {DEPTH}, {BINS} bins, lr {LR}, lambda {LAMBDA}; {threads()} cores, "
          f"load {os.getloadavg()[0]:.1f}")
    if libs:
        print(f"{'library':10} {'fit s':>8} {'ratio':>6} {'pred s':>8} {'ratio':>6} {'logloss':>8} {'accuracy':>8}")
    base = None
    for lib in libs:
        fit_s, pred_s, margins = RUNNERS[lib](x, y, xt)
        if base is None:
            base = (fit_s, pred_s)
        loss, acc = scores_of(yt, margins)
        print(f"{lib:10} {fit_s:8.2f} {fit_s / base[0]:6.2f} {pred_s:8.3f} {pred_s / base[1]:6.2f} "
              f"{loss:8.4f} {acc:8.4f}")
    if "--no-memory" not in sys.argv and not variants_only:
        print(f"korvane peak fit memory: {peak_memory_mib(quick):.0f} MiB")
    print()
    print(f"korvane round variants ({ROUNDS} rounds; the pair sequence grows one tree per round)")
    print(f"{'variant':16} {'fit s':>8} {'s/round':>8} {'peak MiB':>9} {'logloss':>8} {'accuracy':>8}")
    for name, variant in VARIANTS.items():
        fit_s, _, margins = run_korvane(x, y, xt, **variant)
        loss, acc = scores_of(yt, margins)
        peak = peak_memory_mib(quick, variant) if "--no-memory" not in sys.argv else float("nan")
        print(f"{name:16} {fit_s:8.2f} {fit_s / ROUNDS:8.4f} {peak:9.0f} {loss:8.4f} {acc:8.4f}")
    print()
    if variants_only:
        return
    print("bundled sets (70/30 stratified, depth 4, lr 0.1, 200 rounds): accuracy / log loss")
    print(f"{'set':12}" + "".join(f" {lib:>18}" for lib in libs))
    for name, xtr, xte, ytr, yte in bundled_sets():
        cells = []
        for lib in libs:
            _, _, margins = RUNNERS[lib](xtr, ytr, xte, rounds=200, depth=4)
            loss, acc = scores_of(yte, margins)
            cells.append(f"{acc:.4f} / {loss:.4f}")
        print(f"{name:12}" + "".join(f" {c:>18}" for c in cells))


if __name__ == "__main__":
    main()
