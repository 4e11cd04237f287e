"""The data sets of the technique sweep (bench/techniques.py and its promise
modes in bench/technique_promises.py): loading and the fixed train /
evaluation / test split, the code columns of the categorical rows, the
task tables of the modes, and the test metrics with the mean/prior model
each row is held against."""
import math

import numpy as np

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
# Sets of fewer than 100 training rows, where the roads that change with the
# row count (the out-of-sample tracker, row-count ridges) take their other
# branch: the default and pairs modes take them. 100 rows give 60 training
# rows, 165 give 99; 400 more rows join the test part, so that a figure on
# so few training rows is still measured on enough test rows.
TINY = {"tiny60-reg": R, "tiny99-reg": R, "tiny60-pois": "poisson", "tiny99-pois": "poisson",
        "tiny60-bin": B, "tiny99-bin": B, "tiny60-multi": M, "tiny99-multi": M}
TINY_ROWS = {"60": 100, "99": 165}
TINY_TEST_ROWS = 400
# Noise-free targets of the noiseless mode: a technique should fit them as
# far as plain does, given the rounds.
NOISELESS = {"nl-line": R, "nl-step": R, "nl-product": R, "nl-counts": "poisson",
             "nl-separable": B, "nl-classes": M}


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


# A tiny set drawn with more training rows, "tiny60-bin x4" (240 training
# rows, the same generator and seed): the relaxation of a mechanism that
# only so few rows set off.
MORE_ROWS = " x"


def more_rows(name, factor):
    return f"{name}{MORE_ROWS}{factor}"


def _tiny_base(name):
    base, _, factor = name.partition(MORE_ROWS)
    return base, int(factor) if factor else 1


def tiny(name):
    """Small sets of four normal columns: a line with noise, counts with an
    interaction, and labels and three classes that a line nearly separates
    (more label noise and plain overfits them within the rounds)."""
    name, factor = _tiny_base(name)
    n = TINY_ROWS[name[4:6]] * factor + TINY_TEST_ROWS
    rng = np.random.default_rng(sorted(TINY).index(name) + 60)
    x = rng.normal(size=(n, 4))
    kind = TINY[name]
    if kind == R:
        y = 2 * x[:, 0] + rng.normal(size=n)
    elif kind == "poisson":
        y = rng.poisson(np.exp(3 + 0.6 * x[:, 0] + 0.4 * x[:, 1] * x[:, 2]))
    elif kind == B:
        y = (rng.random(n) < 1 / (1 + np.exp(-(16 * x[:, 0] - 8 * x[:, 1])))).astype(float)
    else:
        y = np.argmax(np.outer(x[:, 0] + 0.5 * x[:, 1], [-8.0, 0.0, 8.0]) + 0.25 * rng.gumbel(size=(n, 3)), axis=1)
    return x, y


def noiseless(name):
    """1,000 rows of four normal columns and a label with no noise in it:
    a line, two steps, a product, Poisson labels equal to a log-linear mean,
    labels split by a line, and three classes 8 sd apart along a column."""
    rng = np.random.default_rng(sorted(NOISELESS).index(name) + 80)
    x = rng.normal(size=(1000, 4))
    if name == "nl-line":
        y = 10 * x[:, 0] + 50
    elif name == "nl-step":
        y = 10 * (x[:, 0] > 0.5) + 5 * (x[:, 1] > -0.3)
    elif name == "nl-product":
        y = 3 * x[:, 0] * x[:, 1]
    elif name == "nl-counts":
        y = np.exp(1 + 0.5 * x[:, 0] + 0.3 * x[:, 1])
    elif name == "nl-separable":
        y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(float)
    else:
        y = rng.integers(0, 3, 1000)
        x[:, 0] += 8.0 * y
    return x, y


def load(name):
    if name in SYNTHETIC:
        x, y = synthetic(name)
    elif _tiny_base(name)[0] in TINY:
        x, y = tiny(name)
    elif name in NOISELESS:
        x, y = noiseless(name)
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
    n = len(y) - (TINY_TEST_ROWS if _tiny_base(name)[0] in TINY else 0)
    order = np.random.default_rng(0).permutation(n)
    a, b = int(0.6 * n), int(0.8 * n)
    parts = order[:a], order[a:b], np.concatenate([order[b:], np.arange(n, len(y))])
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


def kind_of(name):
    """The task a data set is made for."""
    for table in (KIND, SYNTHETIC, TINY, NOISELESS):
        if name in table:
            return table[name]
    if _tiny_base(name)[0] in TINY:
        return TINY[_tiny_base(name)[0]]
    return None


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


# The tasks of the combination, far-start and promise modes. They name a task by data set and metric task ("classes4-mo" is classes4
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


# The pairs mode takes the tiny sets as well (the triples, far-start and
# promise modes leave them out: their figures on 20 test rows say little).
PAIRS_MODE_TASKS = dict(PAIR_TASKS, **{t: (t, kind, {}) for t, kind in TINY.items()})


def task_means(tasks):
    out = {}
    for t in tasks:
        name, task, _ = PAIRS_MODE_TASKS[t]
        splits = data(name, False)
        out[t] = mean_model(task, splits[0][1], splits[2][1], classes(task, splits[0][1]))
    return out

