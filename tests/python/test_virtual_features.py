"""Virtual features: the searched formulas, the debug lines and their
switches, the model file, and prediction computing the columns from raw
rows."""
import copy
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
from model_files import load, saved

ACCEPT = re.compile(r"^\[LTSO:accept\] op=([a-z0-9_]+) score=(-?\d+\.\d{6}) train_gain=(-?\d+\.\d{6}) "
                    r"eval_gain=(-?\d+\.\d{6})$")
SUMMARY = re.compile(r"^\[LTSO:summary\] candidates=(\d+) accepted=(\d+) honest_eval=(true|false) "
                     r"honest_rejected=(\d+) threshold=(-?\d+\.\d{6})$")
SWITCHES = ["KORVANE_LTSO_DEBUG", "KORVANE_LTSO_ALLOW_NO_EVAL", "KORVANE_LTSO_WALSH", "KORVANE_LTSO_WALSH_ONLY",
            "KORVANE_LTSO_WALSH_PAIR_BEAM", "KORVANE_LTSO_WALSH_TRIPLE_BEAM", "KORVANE_LTSO_WALSH_MAX_ACCEPT",
            "KORVANE_LTSO_WALSH_NULL_MULT", "KORVANE_LTSO_NUMERIC_MAX_ACCEPT", "KORVANE_LTSO_MIXED_MAX_ACCEPT"]


@pytest.fixture(autouse=True)
def clean_switches(monkeypatch):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)


def planted(n, seed, task="regression"):
    """x0 and x1 share a common factor; the target is their difference.
    Column 4 is constant (no tree splits on it)."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n)
    x = np.column_stack([z + 0.3 * rng.normal(size=n), z + 0.3 * rng.normal(size=n), rng.normal(size=n),
                         rng.normal(size=n), np.zeros(n)])
    y = x[:, 0] - x[:, 1] + 0.05 * rng.normal(size=n)
    if task == "binary":
        y = (y > 0).astype(np.float64)
    return x, y


def model(on=True, **kw):
    params = dict(max_depth=2, learning_rate=0.2, num_bins=64, seed=3, jit_ltso_enabled=on)
    params.update(kw)
    return korvane.KorvaneModel(**params)


def fit(m, n=2000, seed=1, eval_rows=500, task="regression", rounds=20):
    x, y = planted(n, seed, task)
    if eval_rows:
        ex, ey = planted(eval_rows, seed + 100, task)
        m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    else:
        m.fit(x, y, rounds)
    return x, y


def width(m, tmp_path):
    """The model's n_features, as its file records it."""
    return saved(m, tmp_path, "width.json")["model"]["n_features"]


def lines(capfd):
    err = capfd.readouterr().err
    assert err == "" or err.endswith("\n")
    return err.splitlines()


def test_planted_difference_is_accepted_first_and_cuts_the_test_loss(monkeypatch, capfd):
    monkeypatch.setenv("KORVANE_LTSO_DEBUG", "1")
    on = model()
    fit(on)
    out = lines(capfd)
    accepts = [ACCEPT.match(s) for s in out if s.startswith("[LTSO:accept]")]
    assert accepts and all(accepts)
    assert accepts[0].group(1) == "diff"
    summary = SUMMARY.match(out[len(accepts)])
    assert summary and summary.group(2) == str(len(accepts)) and summary.group(3) == "true"
    assert out[len(accepts) + 1] == f"[LTSO] registered {len(accepts)} virtual features (raw 5 -> n_features {5 + len(accepts)})"
    assert len(out) == len(accepts) + 2
    off = model(on=False)
    fit(off)
    tx, ty = planted(3000, 77)
    loss = lambda m: float(np.mean((m.predict(tx) - ty) ** 2))
    assert loss(on) < 0.5 * loss(off)


def test_binary_with_a_holdout_and_save_load(tmp_path, capfd):
    m = model(task="binary")
    x, _ = fit(m, task="binary", eval_rows=0)
    assert lines(capfd) == []  # no debug lines without the switch
    doc = saved(m, tmp_path)["model"]
    b = doc["binned"]
    assert b["virtual_defs"] and b["virtual_first_id"] == 5 and b["n_raw_features"] == 5
    assert doc["n_features"] == b["n_features"] == 5 + len(b["virtual_defs"])
    assert len(doc["cat_features"]) == doc["n_features"] and not any(doc["cat_features"])
    assert all(len(d) == 1 for d in b["virtual_defs"])
    back = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(m.predict(x), back.predict(x))
    # Prediction reads raw rows: the widened width is not accepted.
    with pytest.raises(ValueError, match="columns"):
        m.predict(np.zeros((3, doc["n_features"])))


@pytest.mark.parametrize("env, accepts_max, summaries, registered", [
    ({"KORVANE_LTSO_DEBUG": "true"}, 0, 0, 0),
    ({"KORVANE_LTSO_DEBUG": "1", "KORVANE_LTSO_NUMERIC_MAX_ACCEPT": "0"}, 0, 1, 0),
    ({"KORVANE_LTSO_DEBUG": "1", "KORVANE_LTSO_NUMERIC_MAX_ACCEPT": "1"}, 1, 1, 1),
    ({"KORVANE_LTSO_DEBUG": "1", "KORVANE_LTSO_WALSH_ONLY": "1"}, 1, 1, None),
    ({"KORVANE_LTSO_DEBUG": "1", "KORVANE_LTSO_WALSH_ONLY": "1", "KORVANE_LTSO_WALSH": "off"}, 0, 0, 0),
])
def test_debug_line_counts_under_the_switches(monkeypatch, capfd, env, accepts_max, summaries, registered):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    fit(model())
    out = lines(capfd)
    accepts = [s for s in out if s.startswith("[LTSO:accept]")]
    assert all(ACCEPT.match(s) for s in accepts)
    assert len(accepts) <= accepts_max
    if accepts_max and "KORVANE_LTSO_WALSH_ONLY" not in env:
        assert len(accepts) == accepts_max
    if "KORVANE_LTSO_WALSH_ONLY" in env:
        assert all(ACCEPT.match(s).group(1) in ("walsh2", "walsh3") for s in accepts)
    assert sum(bool(SUMMARY.match(s)) for s in out) == summaries
    n_registered = sum(s.startswith("[LTSO] registered") for s in out)
    assert n_registered == (min(1, len(accepts)) if registered is None else registered)
    assert len(out) == len(accepts) + summaries + n_registered


def test_small_fits_without_evaluation_set_need_the_allow_switch(monkeypatch, capfd, tmp_path):
    monkeypatch.setenv("KORVANE_LTSO_DEBUG", "1")
    m = model()
    fit(m, n=159, eval_rows=0)
    assert lines(capfd) == []
    assert width(m, tmp_path) == 5
    monkeypatch.setenv("KORVANE_LTSO_ALLOW_NO_EVAL", "1")
    fit(m, n=159, eval_rows=0)
    out = lines(capfd)
    summary = [SUMMARY.match(s) for s in out if s.startswith("[LTSO:summary]")]
    assert len(summary) == 1 and summary[0].group(3) == "false" and summary[0].group(4) == "0"


def test_accepting_nothing_trains_the_model_of_the_setting_off(monkeypatch, tmp_path):
    monkeypatch.setenv("KORVANE_LTSO_NUMERIC_MAX_ACCEPT", "0")
    on, off = model(), model(on=False)
    x, _ = fit(on)
    fit(off)
    a, b = saved(on, tmp_path, "on.json"), saved(off, tmp_path, "off.json")
    assert a["model"].pop("jit_ltso_enabled") and not b["model"].pop("jit_ltso_enabled")
    assert a == b
    assert np.array_equal(on.predict(x), off.predict(x))


def test_other_tasks_and_categorical_only_rows_change_nothing(tmp_path):
    x, y = planted(600, 5)
    m = model(task="poisson")
    m.fit(x, np.abs(y), 3)
    assert width(m, tmp_path) == 5
    m = model(cat_features=[True] * 5)
    m.fit(np.round(x), y, 3)
    assert width(m, tmp_path) == 5
    m = model()
    m.fit(x[:, :1], y, 3)
    assert width(m, tmp_path) == 1


FORMULAS = [
    ({"Ratio": {"i": 0, "j": 1, "eps_floor": 0.5}}, lambda x: x[:, 0] / (0.5 + np.abs(x[:, 1]))),
    ({"Diff": {"i": 1, "j": 2}}, lambda x: x[:, 1] - x[:, 2]),
    ({"Product": {"i": 0, "j": 3}}, lambda x: x[:, 0] * x[:, 3]),
    ({"HingePos": {"i": 0, "threshold": 0.25}}, lambda x: np.maximum(x[:, 0] - 0.25, 0)),
    ({"HingeNeg": {"i": 2, "threshold": -0.5}}, lambda x: np.maximum(-0.5 - x[:, 2], 0)),
    ({"GatedAbove": {"gate_i": 2, "value_j": 0, "threshold": 0.0}}, lambda x: np.where(x[:, 2] > 0, x[:, 0], 0.0)),
    ({"GatedBelow": {"gate_i": 2, "value_j": 0, "threshold": 0.0}}, lambda x: np.where(x[:, 2] <= 0, x[:, 0], 0.0)),
    ({"CatMeanBy": {"num_i": 0, "cat_j": 5, "levels": [0.0, 1.0, 2.0], "values": [-1.0, 0.5, 1.5], "default": 0.1}},
     lambda x: np.select([x[:, 5] == 0, x[:, 5] == 1, x[:, 5] == 2], [-1.0, 0.5, 1.5], 0.1)),
    ({"CatDevBy": {"num_i": 0, "cat_j": 5, "levels": [0.0, 1.0], "means": [0.5, -0.5], "default_mean": 2.0}},
     lambda x: x[:, 0] - np.select([x[:, 5] == 0, x[:, 5] == 1], [0.5, -0.5], 2.0)),
    ({"Log1p": {"i": 0, "shift": -1.0}}, lambda x: np.log(np.maximum(x[:, 0] + 1.0 + 1.0, 1e-9))),
    ({"SqrtAbs": {"i": 1}}, lambda x: np.sqrt(np.abs(x[:, 1]))),
    ({"Square": {"i": 1}}, lambda x: x[:, 1] * x[:, 1]),
    ({"Walsh2": {"i": 0, "threshold_i": 0.0, "j": 1, "threshold_j": 0.2}},
     lambda x: np.where(x[:, 0] <= 0, -1.0, 1.0) * np.where(x[:, 1] <= 0.2, -1.0, 1.0)),
    ({"Walsh3": {"i": 0, "threshold_i": 0.0, "j": 1, "threshold_j": 0.2, "k": 2, "threshold_k": -0.1}},
     lambda x: np.where(x[:, 0] <= 0, -1.0, 1.0) * np.where(x[:, 1] <= 0.2, -1.0, 1.0)
     * np.where(x[:, 2] <= -0.1, -1.0, 1.0)),
]


@pytest.fixture(scope="module")
def six_column_model(tmp_path_factory):
    """A fitted model with one virtual column over six raw columns; column 4
    is constant and column 5 a small category code, so trees never split on
    column 4."""
    rng = np.random.default_rng(4)
    x, y = planted(1500, 9)
    x = np.column_stack([x, rng.integers(0, 3, size=len(y)).astype(np.float64)])
    os.environ["KORVANE_LTSO_NUMERIC_MAX_ACCEPT"] = "1"
    try:
        m = model(cat_features=[False] * 6)
        m.fit(x, y, 10)
    finally:
        del os.environ["KORVANE_LTSO_NUMERIC_MAX_ACCEPT"]
    tmp = tmp_path_factory.mktemp("vf")
    doc = saved(m, tmp)
    assert len(doc["model"]["binned"]["virtual_defs"]) == 1
    return doc, tmp


@pytest.mark.parametrize("definition, formula", FORMULAS, ids=[next(iter(d)) for d, _ in FORMULAS])
def test_hand_made_definitions_reproduce_their_formulas(six_column_model, definition, formula):
    doc, tmp = six_column_model
    uses = {f for t in doc["model"]["trees"] for f in t["split_features"]}
    assert 4 not in uses and 6 in uses
    edited, identity = copy.deepcopy(doc), copy.deepcopy(doc)
    edited["model"]["binned"]["virtual_defs"] = [definition]
    identity["model"]["binned"]["virtual_defs"] = [{"Identity": 4}]
    a, b = load(edited, tmp, "a.json"), load(identity, tmp, "b.json")
    rng = np.random.default_rng(11)
    x = np.column_stack([rng.normal(size=(400, 4)), np.zeros(400), rng.integers(0, 4, size=400)]).astype(np.float64)
    x[:5, 0] = np.nan  # missing inputs follow the node's missing direction in both
    widened = x.copy()
    with np.errstate(invalid="ignore"):
        widened[:, 4] = formula(x)
    # A missing input the definition reads makes the value missing.
    kind, fields = next(iter(definition.items()))
    read = [v for k, v in fields.items() if k in ("i", "j", "k", "gate_i", "value_j", "cat_j")
            or (k == "num_i" and kind == "CatDevBy")]
    widened[np.isnan(x[:, read]).any(axis=1), 4] = np.nan
    assert np.array_equal(a.predict(x), b.predict(widened))


def test_one_cpu_and_all_give_identical_models(tmp_path):
    x, y = planted(3000, 21)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "y.npy", y)
    code = textwrap.dedent("""
        import sys, numpy as np, korvane
        x, y = np.load(sys.argv[1]), np.load(sys.argv[2])
        m = korvane.KorvaneModel(max_depth=3, num_bins=64, seed=5, jit_ltso_enabled=True)
        m.fit(x, y, 10)
        m.save_model(sys.argv[3])
        np.save(sys.argv[4], m.predict(x))
    """)
    outputs = []
    for cpus in (["taskset", "-c", "0"], []):
        model_path, pred_path = tmp_path / f"m{len(cpus)}.json", tmp_path / f"p{len(cpus)}.npy"
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_LTSO")}
        subprocess.run(cpus + [sys.executable, "-c", code, str(tmp_path / "x.npy"), str(tmp_path / "y.npy"),
                               str(model_path), str(pred_path)], check=True, env=env)
        outputs.append((model_path.read_bytes(), np.load(pred_path).tobytes()))
    assert outputs[0] == outputs[1]
    assert json.loads(outputs[0][0])["model"]["binned"]["virtual_defs"]


def test_fit_binned_keeps_refusing_the_switch():
    x, y = planted(300, 2)
    ds = korvane.KorvaneDataset(x, y, num_bins=16)
    with pytest.raises(ValueError, match=r"^fit_binned cannot reuse cached bins when auto_interactions, "
                                         r"auto_cat_interactions, ordered_ctr, or jit_ltso_enabled are active; "
                                         r"use normal fit\(\) for those configs$"):
        model().fit_binned(ds, 2)


def test_search_memory_stays_near_the_data_not_the_candidate_count():
    # Some 800 candidates at 60,000 + 15,000 rows would take about 480 MB as
    # full columns; the search must hold only those it is scoring.
    code = textwrap.dedent("""
        import resource, numpy as np, korvane
        rng = np.random.default_rng(3)
        def rows(n):
            x = rng.normal(size=(n, 16))
            return x, x[:, 0] - x[:, 1] + np.maximum(x[:, 2], 0) * x[:, 3]
        x, y = rows(60000)
        ex, ey = rows(15000)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m = korvane.KorvaneModel(max_depth=3, num_bins=64, seed=1, jit_ltso_enabled=True)
        m.fit(x, y, 1, eval_x=ex, eval_y=ey)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, len(m.feature_split_counts()))
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_LTSO")}
    growth_kb, width = map(int, subprocess.run([sys.executable, "-c", code], check=True, env=env,
                                               capture_output=True, text=True).stdout.split())
    assert width > 16
    assert growth_kb < 120 * 1024
