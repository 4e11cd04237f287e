"""Randomized calls into every public entry point of the korvane module.

    python3 fuzz/api_fuzz.py [--calls 50000] [--batch 250] [--jobs 3] [--seed 0]

The driver runs the calls in batches, each batch in its own interpreter
(worker). A worker announces every call before making it and reports its
outcome after, so a crash or a hang is pinned to one call: the driver
records it and starts a fresh worker at the next call. Exceptions that a
call raises are counted by type; a prediction that returns a non-finite
value for rows that are all finite is recorded with the model's settings.
An exception named InternalError (an internal fault) is counted apart.

Needs korvane importable (PYTHONPATH pointing at a build, or installed).
"""
import argparse
import collections
import concurrent.futures
import inspect
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np

WORKER_TIMEOUT = 120.0  # seconds for one batch; small data keeps calls at milliseconds

# ---------------------------------------------------------------------------
# Worker side
# ---------------------------------------------------------------------------

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e308, -1e308, float("nan"), float("inf"), float("-inf")]
STRINGS = {
    "task": ["regression", "binary", "poisson", "rank", "multiclass", "", "Regression", "nope"],
    "grow_policy": ["depthwise", "lossguide", "symmetric", "x"],
    "eval_metric": ["auto", "rmse", "logloss", "auc", "mae", "??"],
    "phase_schedule": ["", "0:3", "0:2,0.5:5", "garbage", "1e308:1"],
}


class Fuzzer:
    def __init__(self, korvane, tmpdir):
        self.k = korvane
        self.tmpdir = tmpdir
        self.models = []   # (model, settings)
        self.datasets = []
        self.files = []
        sig = inspect.signature(korvane.KorvaneModel)
        self.params = {n: p.default for n, p in sig.parameters.items()}
        self.ops = [self.construct, self.fit, self.fit, self.fit_binned, self.dataset, self.predict,
                    self.predict, self.predict_variant, self.post_fit, self.inspect, self.save_load,
                    self.pcf_hash, self.pcf_posterior, self.pcf_oof]

    # -- random values -----------------------------------------------------
    def num(self, r):
        return r.choice(SPECIAL_FLOATS) if r.random() < 0.3 else r.uniform(-5, 5)

    def matrix(self, r, rows=None, cols=None, finite=None):
        rows = r.choice([0, 1, 2, 3, 5, 17, 60, 200]) if rows is None else rows
        cols = r.choice([0, 1, 2, 3, 5]) if cols is None else cols
        x = np.random.default_rng(r.getrandbits(32)).normal(size=(rows, cols))
        if r.random() < 0.3:
            x = np.round(x * r.choice([1, 3, 50]))  # category-like values
        if finite is False or (finite is None and r.random() < 0.25):
            mask = np.random.default_rng(r.getrandbits(32)).random(x.shape) < 0.1
            x[mask] = r.choice([np.nan, np.inf, -np.inf, 1e308])
        return self.mangle(r, x)

    def vector(self, r, n, kind="label"):
        g = np.random.default_rng(r.getrandbits(32))
        if kind == "label":
            v = g.choice([0.0, 1.0, 2.0, 3.0], size=n) if r.random() < 0.6 else g.normal(size=n)
        else:
            v = g.normal(size=n)
        if r.random() < 0.15 and n:
            v[r.randrange(n)] = r.choice(SPECIAL_FLOATS)
        return self.mangle(r, v)

    def mangle(self, r, a):
        p = r.random()
        if p < 0.03:
            return a.astype(np.float32)
        if p < 0.05:
            return a.tolist()
        if p < 0.06:
            return None
        if p < 0.08 and a.ndim == 2:
            return np.asfortranarray(a)
        if p < 0.10 and a.ndim == 2 and a.shape[0] > 1:
            return a[::2]
        return a

    def setting(self, r, name):
        d = self.params[name]
        if name in STRINGS:
            return r.choice(STRINGS[name])
        if isinstance(d, bool):
            return r.random() < 0.5
        if isinstance(d, float):
            return self.num(r)
        if isinstance(d, int):
            return r.choice([0, 1, 2, 3, 7, 64, 255, 65535, 2**32, 2**64 - 1, -1])
        if d is None:
            return r.choice([None, 0, 7, 2**64 - 1])
        # list-valued settings (their default shows as ...)
        return r.choice([[], [True, False, True], [1, -1, 0], [0.5, 2.0], "x", None])

    def settings(self, r):
        kw = {}
        if r.random() < 0.8:
            kw["task"] = r.choice(["regression", "binary", "poisson", "regression", "binary"])
        kw["num_bins"] = r.choice([2, 16, 64, 256])
        kw["max_depth"] = r.choice([0, 1, 3, 6])
        for _ in range(r.choice([0, 0, 1, 1, 2, 3])):
            name = r.choice(list(self.params))
            kw[name] = self.setting(r, name)
        return kw

    def any_model(self, r):
        if not self.models or r.random() < 0.1:
            return self.k.KorvaneModel(num_bins=16), {}
        return r.choice(self.models)

    # -- entry points --------------------------------------------------------
    def construct(self, r):
        kw = self.settings(r)
        m = self.k.KorvaneModel(**kw)
        self.models.append((m, kw))
        del self.models[:-8]
        # Half the models are trained at once on clean data, so that the
        # methods of trained models get their share of the calls.
        if r.random() < 0.5:
            x = self.matrix(r, rows=r.choice([20, 60, 200]), cols=r.choice([1, 2, 4]), finite=True)
            if not isinstance(x, np.ndarray) or x.ndim != 2:
                return
            m.fit(x, self.labels_for(r, kw.get("task", "regression"), x.shape[0]), r.choice([1, 5, 20]))

    def labels_for(self, r, task, n):
        g = np.random.default_rng(r.getrandbits(32))
        if task == "binary":
            y = (g.random(n) < 0.5).astype(np.float64)
        elif task == "poisson":
            y = g.poisson(2.0, n).astype(np.float64)
        elif task in ("multiclass", "rank"):
            y = g.integers(0, 3, n).astype(np.float64)
        else:
            y = g.normal(size=n)
        if r.random() < 0.15 and n:
            y[r.randrange(n)] = r.choice(SPECIAL_FLOATS + [2.0, -1.0])
        return y if r.random() > 0.05 else self.mangle(r, y)

    def fit(self, r):
        m, kw = self.any_model(r)
        x = self.matrix(r)
        rows = x.shape[0] if isinstance(x, np.ndarray) else 5
        y = self.labels_for(r, kw.get("task", "regression"), rows)
        args = {}
        if r.random() < 0.3:
            args["eval_x"] = self.matrix(r, cols=x.shape[1] if isinstance(x, np.ndarray) else 2)
            er = args["eval_x"].shape[0] if isinstance(args["eval_x"], np.ndarray) else 3
            args["eval_y"] = self.labels_for(r, kw.get("task", "regression"), er)
        if r.random() < 0.15:
            args["init_score"] = self.vector(r, rows, "score")
        if r.random() < 0.15:
            args["sample_weight"] = self.vector(r, rows, "score")
        if r.random() < 0.05:
            args["eval_init_score"] = self.vector(r, 3, "score")
        m.fit(x, y, r.choice([0, 1, 3, 10, 25]), **args)

    def dataset(self, r):
        x = self.matrix(r)
        rows = x.shape[0] if isinstance(x, np.ndarray) else 5
        kw = {"num_bins": r.choice([16, 16, 16, 2, 256, 0, 70000])}
        if r.random() < 0.3:
            cols = x.shape[1] if isinstance(x, np.ndarray) else 2
            kw["cat_features"] = [r.random() < 0.5 for _ in range(cols)]
            kw["max_cat_bins"] = r.choice([0, 2, 10])
        if r.random() < 0.3:
            kw["eval_x"] = self.matrix(r, cols=x.shape[1] if isinstance(x, np.ndarray) else 2)
            kw["eval_y"] = self.labels_for(r, "binary", kw["eval_x"].shape[0]
                                           if isinstance(kw["eval_x"], np.ndarray) else 3)
        if r.random() < 0.1:
            kw["split_pessimism"] = self.num(r)
        ds = self.k.KorvaneDataset(x, self.labels_for(r, r.choice(["binary", "regression"]), rows), **kw)
        ds.n_rows, ds.n_features, ds.n_features_raw, ds.has_eval
        self.datasets.append((ds, kw))
        del self.datasets[:-4]

    def fit_binned(self, r):
        if not self.datasets:
            return self.dataset(r)
        ds, ds_kw = r.choice(self.datasets)
        if r.random() < 0.7:
            kw = self.settings(r)
            kw["num_bins"] = ds_kw["num_bins"]
            kw["max_cat_bins"] = ds_kw.get("max_cat_bins", 0)
            m = self.k.KorvaneModel(**kw)
            self.models.append((m, kw))
        else:
            m, _ = self.any_model(r)
        args = {}
        if r.random() < 0.2:
            args["init_score"] = self.vector(r, ds.n_rows, "score")
        if r.random() < 0.2:
            args["sample_weight"] = self.vector(r, ds.n_rows, "score")
        m.fit_binned(ds, r.choice([0, 1, 3, 10]), **args)

    def rows_for(self, r, m):
        try:
            width = len(m.feature_split_counts())
        except BaseException:
            width = r.choice([1, 2, 3])
        if r.random() < 0.1:
            width = r.choice([0, 1, 7])
        return self.matrix(r, cols=width, finite=r.random() < 0.8)

    def check_finite(self, x, out, m, kw, what, init=None):
        if not isinstance(x, np.ndarray) or x.dtype != np.float64 or not np.all(np.isfinite(x)):
            return
        if np.all(np.isfinite(np.asarray(out, dtype=np.float64))):
            return
        detail = {"call": what, "settings": {k: repr(v) for k, v in kw.items()}, "trees": m.n_trees(),
                  "largest |x|": float(np.max(np.abs(x), initial=0.0))}
        if isinstance(init, np.ndarray) and init.size:
            detail["largest |init_score|"] = float(np.max(np.abs(init)))
        raise NonFinite(json.dumps(detail))

    def predict(self, r):
        m, kw = self.any_model(r)
        x = self.rows_for(r, m)
        init = None
        if r.random() < 0.1:
            init = self.vector(r, x.shape[0] if isinstance(x, np.ndarray) else 3, "score")
        out = m.predict(x, init_score=init) if init is not None or r.random() < 0.5 else m.predict(x)
        if init is None or (isinstance(init, np.ndarray) and np.all(np.isfinite(init))):
            self.check_finite(x, out, m, kw, "predict", init)

    def predict_variant(self, r):
        m, kw = self.any_model(r)
        x = self.rows_for(r, m)
        which = r.randrange(5)
        if which == 0:
            out = m.predict_truncated(x, r.choice([0, 1, 5, 2**64 - 1]))
        elif which == 1:
            out = m.predict_checkpoints(x, r.choice([[], [0, 1], [3, 1], [2**64 - 1]]))
        elif which == 2:
            out = m.predict_pruned(x, self.num(r))
        elif which == 3:
            out = m.predict_with_tree_mask(x, r.choice([[], [True, False] * 5, [1, 0, 1]]))
        else:
            out = m.leaf_indices(x)
        if which in (0, 1, 3):
            self.check_finite(x, out, m, kw, "predict variant %d" % which)

    def post_fit(self, r):
        m, _ = self.any_model(r)
        which = r.randrange(3)
        if which == 0:
            m.set_tree_weights(r.choice([[], [0.5] * 3, [self.num(r)] * 10, "x"]))
        elif which == 1:
            m.add_leaf_corrections(r.choice([0, 1, 2**64 - 1]), r.choice([0, 3, 100]), self.num(r))
        else:
            m.set_soft_predict_bandwidth(self.num(r))

    def inspect(self, r):
        m, _ = self.any_model(r)
        for name in r.sample(["task_name", "n_trees", "n_classes", "best_tree_count", "tree_weights",
                              "val_loss_history", "tree_info", "split_op_counts", "lookup_op_counts",
                              "feature_split_counts"], 3):
            getattr(m, name)()

    def save_load(self, r):
        m, _ = self.any_model(r)
        path = os.path.join(self.tmpdir, r.choice(["a.json", "b.json", "sub/c.json", "\0bad"]))
        if r.random() < 0.7:
            m.save_model(path)
        if r.random() < 0.2 and os.path.exists(path):
            data = bytearray(open(path, "rb").read())
            for _ in range(r.choice([1, 3, 20])):
                if data:
                    data[r.randrange(len(data))] = r.randrange(256)
            with open(path, "wb") as f:
                f.write(data)
        loaded = self.k.KorvaneModel.load_model(path)
        self.models.append((loaded, {"loaded": path}))
        del self.models[:-8]

    def keys(self, r, n):
        return np.random.default_rng(r.getrandbits(32)).integers(-5, 40, n).astype(np.int64)

    def pcf_hash(self, r):
        x = self.matrix(r)
        cols = r.choice([[], [0], [0, 1], [1, 0, 5], [-1], "x"])
        self.k.pcf_hash_keys(x, cols, r.choice([0, 1, 7, 1000, -1, 2**64]))

    def pcf_args(self, r):
        n = r.choice([0, 1, 10, 50])
        k = r.choice([1, 2, 2, 3, 3, 4, 0, 2**40])
        labels = np.random.default_rng(r.getrandbits(32)).integers(-1, 4, n).astype(np.int64)
        prior = [1.0 / max(k, 1)] * min(k, 5) if r.random() < 0.8 else r.choice([[], [float("nan"), 1.0]])
        return n, k, labels, prior

    def pcf_posterior(self, r):
        n, k, labels, prior = self.pcf_args(r)
        self.k.pcf_posterior_apply(self.keys(r, n), labels, self.keys(r, r.choice([0, 3, 9])), k,
                                   self.num(r), prior)

    def pcf_oof(self, r):
        n, k, labels, prior = self.pcf_args(r)
        folds = np.random.default_rng(r.getrandbits(32)).integers(-1, 4, n).astype(np.int64)
        self.k.pcf_posterior_oof_apply(self.keys(r, n), labels, folds, self.keys(r, 4), k, self.num(r),
                                       prior)


class NonFinite(Exception):
    pass


def worker(seed, start, count):
    import korvane

    with tempfile.TemporaryDirectory() as tmp:
        os.mkdir(os.path.join(tmp, "sub"))
        fz = Fuzzer(korvane, tmp)
        for i in range(start, start + count):
            r = random.Random(seed * 1_000_003 + i)
            op = r.choice(fz.ops)
            print("S", i, op.__name__, flush=True)
            try:
                op(r)
                outcome = "ok"
            except NonFinite as e:
                outcome = "nonfinite"
                print("N", i, e.args[0], flush=True)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as e:  # noqa: B902 - InternalError derives from BaseException
                outcome = type(e).__name__
            print("R", i, op.__name__, outcome, flush=True)


# ---------------------------------------------------------------------------
# Driver side
# ---------------------------------------------------------------------------

def run_batch(seed, start, count):
    """Runs calls [start, start + count), restarting after a crash or hang."""
    events = []  # (kind, index, op, detail)
    outcomes = collections.Counter()
    nonfinite = []
    i = start
    while i < start + count:
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", str(seed), str(i), str(start + count - i)]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=WORKER_TIMEOUT)
            out, rc, hung = p.stdout, p.returncode, False
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            rc, hung = None, True
        last_started, last_op, done = None, None, i
        for line in out.splitlines():
            parts = line.split(" ", 3)
            if parts[0] == "S":
                last_started, last_op = int(parts[1]), parts[2]
            elif parts[0] == "R":
                outcomes[(parts[2], parts[3])] += 1
                done = int(parts[1]) + 1
            elif parts[0] == "N":
                nonfinite.append((int(parts[1]), line.split(" ", 2)[2]))
        if not hung and rc == 0:
            break
        if last_started is None or last_started < done:
            # Died before announcing a call (start-up failure): count it on the next one.
            last_started, last_op = done, "?"
        events.append(("hang" if hung else "crash", last_started, last_op, rc))
        i = last_started + 1
    return outcomes, events, nonfinite


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=50000)
    ap.add_argument("--batch", type=int, default=250)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--worker", nargs=3, type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        worker(*a.worker)
        return 0

    t0 = time.time()
    outcomes = collections.Counter()
    events, nonfinite = [], []
    starts = range(0, a.calls, a.batch)
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [pool.submit(run_batch, a.seed, s, min(a.batch, a.calls - s)) for s in starts]
        for f in concurrent.futures.as_completed(futures):
            o, e, n = f.result()
            outcomes.update(o)
            events.extend(e)
            nonfinite.extend(n)
    calls = sum(outcomes.values()) + len(events)
    by_type = collections.Counter()
    by_op = collections.defaultdict(collections.Counter)
    for (op, outcome), c in outcomes.items():
        by_type[outcome] += c
        by_op[op][outcome] += c
    print(f"calls: {calls} in {time.time() - t0:.0f} s (seed {a.seed}, {a.jobs} jobs)")
    print("outcomes:", dict(by_type.most_common()))
    for op in sorted(by_op):
        print(f"  {op}: {dict(by_op[op].most_common())}")
    crashes = [e for e in events if e[0] == "crash"]
    hangs = [e for e in events if e[0] == "hang"]
    print(f"crashes: {len(crashes)}", crashes[:20])
    print(f"hangs: {len(hangs)}", hangs[:20])
    print(f"non-finite predictions from finite rows: {len(nonfinite)}")
    for i, detail in sorted(nonfinite)[:30]:
        print("  call", i, detail)
    return 1 if crashes or hangs or by_type.get("InternalError") else 0


if __name__ == "__main__":
    sys.exit(main())
