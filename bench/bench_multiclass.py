"""Times multiclass fit + predict of korvane against lightgbm and xgboost
(hist), when they are installed (optional), with the same rounds, depth,
bins, learning rate and L2 penalty, on the cores the process may use (all of them, or those given by taskset):

  synthetic  100,000 x 28 train, 20,000 test rows, 5 classes (non-linear
             class scores), 100 rounds, depth 6, learning rate 0.1, 256 bins

Prints one line per library: fit and predict seconds, their ratio to
korvane's, test log loss and accuracy; then korvane's peak fit memory (a
child under /usr/bin/time -v). A table of korvane's round variants per
problem follows: plain per-class rounds, fold_ordered 4 (fold tracks of
4 x n_rows x K f64), multiclass_pair_sequence (one tree per round), and
multi-output structures grown depth-wise, oblivious (also at depth 10), with
coupled class leaves, mixed kinds (hetero_trees, 3 per round) and ordered
buckets (4), with seconds per round, peak fit memory and test log loss. A last table gives accuracy and log loss on
scikit-learn's bundled load_digits, load_wine and load_iris (stratified
70/30 split, depth 4, learning rate 0.1, 200 rounds).

Usage (korvane installed; pip install '.[bench]' adds the peers): [taskset -c 0,1] python3 bench/bench_multiclass.py [--quick] [--no-memory]
       [--runners=korvane,korvane-mo,...] [--problems=synthetic,shared]
       [--variants-only]   (korvane's round variants alone, without the other libraries)

  shared     a 20-class problem whose classes share regions: the class is
             5 x (quartile of one projection) + (quintile of another), 10%
             of the labels flipped; same size, rounds and depth

Both problems run korvane with per-class trees ("korvane") and with
multi-output trees whose structures all classes share ("korvane-mo"), beside
the peers in their one-tree-per-class softmax mode and, where a peer has
one, its vector-leaf multi-output mode ("xgboost-mo"). Each line gives fit
and predict seconds, seconds per round, test log loss and accuracy. The
one-round probability-averaging mode of korvane (a model-file setting) is
timed with 8 structures on one core and on all cores, each in a child.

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


def make_shared_regions(quick=False, k=20):
    """20 classes from two shared partitions of the feature space."""
    rng = np.random.default_rng(8)
    n, n_test = (100_000, 20_000) if not quick else (20_000, 5_000)
    x = rng.normal(size=(n + n_test, 28))
    a = x[:, 0] + 0.5 * x[:, 1] - 0.3 * x[:, 2]
    b = x[:, 3] - 0.6 * x[:, 4] + np.sin(2 * x[:, 5])
    qa = np.digitize(a, np.quantile(a, [0.25, 0.5, 0.75]))
    qb = np.digitize(b, np.quantile(b, [0.2, 0.4, 0.6, 0.8]))
    y = 5 * qa + qb
    flip = rng.random(len(y)) < 0.1
    y[flip] = rng.integers(0, k, size=flip.sum())
    y = y.astype(np.float64)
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
    # A variant may set its own depth.
    m = korvane.KorvaneModel(**dict(dict(task="multiclass", learning_rate=LR, max_depth=depth, num_bins=bins,
                                         lambda_reg=LAMBDA, min_child_weight=1.0), **variant))
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    t1 = time.perf_counter()
    margins = m.predict(xt).reshape(len(xt), -1)
    return t1 - t0, time.perf_counter() - t1, margins


def run_korvane_mo(x, y, xt, rounds=ROUNDS, depth=DEPTH, bins=BINS):
    return run_korvane(x, y, xt, rounds, depth, bins, multi_output_tree=True)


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


def run_xgboost(x, y, xt, rounds=ROUNDS, depth=DEPTH, bins=BINS, **extra):
    import xgboost as xgb
    k = int(y.max()) + 1
    params = dict(objective="multi:softprob", num_class=k, eta=LR, max_depth=depth, max_bin=bins,
                  reg_lambda=LAMBDA, min_child_weight=1.0, tree_method="hist", nthread=threads(), **extra)
    t0 = time.perf_counter()
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    t1 = time.perf_counter()
    margins = booster.predict(xgb.DMatrix(xt), output_margin=True)
    return t1 - t0, time.perf_counter() - t1, margins


def run_xgboost_mo(x, y, xt, rounds=ROUNDS, depth=DEPTH, bins=BINS):
    return run_xgboost(x, y, xt, rounds, depth, bins, multi_strategy="multi_output_tree")


RUNNERS = {"korvane": run_korvane, "korvane-mo": run_korvane_mo, "lightgbm": run_lightgbm,
           "xgboost": run_xgboost, "xgboost-mo": run_xgboost_mo}
LIBRARY = {"korvane-mo": "korvane", "xgboost-mo": "xgboost"}
PROBLEMS = {"synthetic": make_problem, "shared": make_shared_regions}

# korvane's round variants, on each problem of --problems ('mo' =
# multi-output structures).
MO = {"multi_output_tree": True}
VARIANTS = {
    "per-class": {}, "fold_ordered 4": {"fold_ordered": 4}, "pair sequence": {"multiclass_pair_sequence": True},
    "mo depthwise": MO, "mo oblivious": dict(MO, grow_policy="oblivious"),
    "mo oblivious d10": dict(MO, grow_policy="oblivious", max_depth=10),
    "mo coupled": dict(MO, multiclass_coupled_leaves=True),
    "mo obl coupled": dict(MO, grow_policy="oblivious", multiclass_coupled_leaves=True),
    "mo hetero T=3": dict(MO, hetero_trees=True, n_trees_per_round=3),
    "mo ordered 4": dict(MO, ordered_boost=True),  # 4 buckets by default
}


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))


def peak_memory_mib(quick, problem="synthetic", runner="korvane", variant=None):
    """Maximum resident set size of a child that builds the problem and fits once."""
    code = (f"import sys; sys.path[:0] = {sys.path!r}; import bench_multiclass as b; "
            f"x, y, xt, _ = b.PROBLEMS[{problem!r}]({quick!r}); "
            f"b.RUNNERS[{runner!r}](x, y, xt, **{variant or {}!r})")
    r = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True,
                       text=True, env=child_env())
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(found.group(1)) / 1024 if found else float("nan")


def prob_avg_fit(quick, problem, cores, jobs=8):
    """One round of the probability-averaging mode with `jobs` structures in a
    child pinned to `cores` cores: (fit seconds, log loss, accuracy)."""
    code = f"""
import json, os, sys, tempfile, time
sys.path[:0] = {sys.path!r}
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cores}])
import korvane, bench_multiclass as b
x, y, xt, yt = b.PROBLEMS[{problem!r}]({quick!r})
kw = dict(task="multiclass", multi_output_tree=True, max_depth=b.DEPTH, num_bins=b.BINS, lambda_reg=b.LAMBDA,
          n_trees_per_round={jobs}, extra_trees=True)
seed = korvane.KorvaneModel(**kw)
seed.fit(x[:200], y[:200], 1)
path = os.path.join(tempfile.mkdtemp(), "m.json")
seed.save_model(path)
doc = json.load(open(path)); doc["model"]["prob_avg"] = True; json.dump(doc, open(path, "w"))
m = korvane.KorvaneModel.load_model(path)
t0 = time.perf_counter(); m.fit(x, y, 1); t1 = time.perf_counter()
print(t1 - t0, *b.scores_of(yt, m.predict(xt).reshape(len(xt), -1)))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(), check=True)
    return tuple(float(v) for v in r.stdout.split())


def bundled_sets():
    from sklearn.datasets import load_digits, load_iris, load_wine
    from sklearn.model_selection import train_test_split
    for name, loader in (("load_digits", load_digits), ("load_wine", load_wine), ("load_iris", load_iris)):
        x, y = loader(return_X_y=True)
        yield (name,) + tuple(train_test_split(x.astype(np.float64), y.astype(np.float64), test_size=0.3,
                                               stratify=y, random_state=0))


def print_variants(quick, problems=("synthetic",)):
    for problem in problems:
        x, y, xt, yt = PROBLEMS[problem](quick)
        print(f"korvane round variants on {problem} ({ROUNDS} rounds; the pair sequence grows one tree per round)")
        print(f"{'variant':18} {'fit s':>8} {'s/round':>8} {'peak MiB':>9} {'logloss':>8} {'accuracy':>8}")
        for name, variant in VARIANTS.items():
            fit_s, _, margins = run_korvane(x, y, xt, **variant)
            loss, acc = scores_of(yt, margins)
            peak = (peak_memory_mib(quick, problem, variant=variant) if "--no-memory" not in sys.argv
                    else float("nan"))
            print(f"{name:18} {fit_s:8.2f} {fit_s / ROUNDS:8.4f} {peak:9.0f} {loss:8.4f} {acc:8.4f}")
        print()


def main():
    quick = "--quick" in sys.argv
    runners = [name for name in RUNNERS if available(LIBRARY.get(name, name))]
    problems = list(PROBLEMS)
    for arg in sys.argv[1:]:
        if arg.startswith("--runners="):
            runners = [name for name in arg.split("=", 1)[1].split(",") if name in runners]
        if arg.startswith("--problems="):
            problems = arg.split("=", 1)[1].split(",")
    if "--variants-only" in sys.argv:
        print_variants(quick, problems)
        return
    for problem in problems:
        maker = PROBLEMS[problem]
        x, y, xt, yt = maker(quick)
        k = int(y.max()) + 1
        print(f"{problem}: {len(x)} x {x.shape[1]} train, {len(xt)} test, {k} classes, {ROUNDS} rounds, "
              f"depth {DEPTH}, {BINS} bins, lr {LR}, lambda {LAMBDA}; {threads()} cores, "
              f"load {os.getloadavg()[0]:.1f}")
        print(f"{'library':11} {'fit s':>8} {'s/round':>8} {'pred s':>8} {'logloss':>8} {'accuracy':>8}")
        for name in runners:
            fit_s, pred_s, margins = RUNNERS[name](x, y, xt)
            loss, acc = scores_of(yt, margins)
            print(f"{name:11} {fit_s:8.2f} {fit_s / ROUNDS:8.4f} {pred_s:8.3f} {loss:8.4f} {acc:8.4f}")
        for cores in (1, threads()):
            fit_s, loss, acc = prob_avg_fit(quick, problem, cores)
            print(f"korvane prob-avg, one round, 8 structures, {cores} core(s): fit {fit_s:.2f} s, "
                  f"logloss {loss:.4f}, accuracy {acc:.4f}")
        if "--no-memory" not in sys.argv:
            for name in ("korvane", "korvane-mo"):
                print(f"{name} peak fit memory: {peak_memory_mib(quick, problem, name):.0f} MiB")
        print()
    print_variants(quick, problems)
    libs = [lib for lib in ("korvane", "lightgbm", "xgboost") if available(lib)]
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
