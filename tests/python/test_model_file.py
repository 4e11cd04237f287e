"""save_model and load_model: the model file written and read whole."""
import json
import os
import pathlib
import time

import pytest

import korvane

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "small_model.json"


def small_doc():
    return json.loads(DATA.read_text())


def write_doc(path, doc):
    # Compact like the writer, so positions stay on one line.
    path.write_text(json.dumps(doc, separators=(",", ":")))
    return str(path)


def load_error(path):
    with pytest.raises(RuntimeError) as info:
        korvane.KorvaneModel.load_model(str(path))
    return str(info.value)


def test_load_then_save_gives_the_same_bytes(tmp_path):
    model = korvane.KorvaneModel.load_model(str(DATA))
    assert model.task_name() == "binary"
    assert model.n_trees() == 3
    assert model.tree_weights() == [1.0, 0.5, 1.0]
    assert model.best_tree_count() == 3
    out = tmp_path / "again.json"
    model.save_model(str(out))
    assert out.read_bytes() == DATA.read_bytes()
    # A loaded model is independent of the file and of other loads.
    out.write_text("garbage")
    assert model.n_trees() == 3
    model.save_model(path=str(out))
    assert out.read_bytes() == DATA.read_bytes()


def test_static_on_instance_and_class(tmp_path):
    model = korvane.KorvaneModel.load_model(str(DATA))
    other = model.load_model(str(DATA))
    assert other is not model and other.n_trees() == 3


def test_untrained_model_is_refused_and_nothing_written(tmp_path):
    path = tmp_path / "m.json"
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
        korvane.KorvaneModel().save_model(str(path))
    assert not path.exists()


def test_untrained_file_loads_and_is_then_refused(tmp_path):
    doc = small_doc()
    doc["model"]["binned"] = None
    model = korvane.KorvaneModel.load_model(write_doc(tmp_path / "u.json", doc))
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        model.save_model(str(tmp_path / "again.json"))


def test_defaulted_fields_absent_take_zero_values(tmp_path):
    doc = small_doc()
    for key in ("cfe_max_pairs", "cfe_demote_raw", "residual_focus_mode", "cfe_folds", "verbose", "vertical_prior"):
        del doc["model"][key]
    model = korvane.KorvaneModel.load_model(write_doc(tmp_path / "d.json", doc))
    out = tmp_path / "out.json"
    model.save_model(str(out))
    again = json.loads(out.read_text())["model"]
    assert again["cfe_max_pairs"] == 0
    assert again["cfe_demote_raw"] is False
    assert again["residual_focus_mode"] == ""
    assert again["cfe_folds"] == 0
    assert again["vertical_prior"] == {"mean": 0.0, "edges": [], "effects": []}


def test_envelope_order_array_form_and_whitespace(tmp_path):
    doc = small_doc()
    swapped = tmp_path / "swapped.json"
    swapped.write_text('{"model":' + json.dumps(doc["model"], separators=(",", ":")) + ',"format_version":1}\n\n')
    as_array = tmp_path / "array.json"
    as_array.write_text(json.dumps([1, list(doc["model"].values())], indent=2))
    for path in (swapped, as_array):
        out = tmp_path / "out.json"
        korvane.KorvaneModel.load_model(str(path)).save_model(str(out))
        assert out.read_bytes() == DATA.read_bytes()


def test_version_two_fails_only_after_reading_the_whole_model(tmp_path):
    doc = small_doc()
    doc["format_version"] = 2
    path = write_doc(tmp_path / "v2.json", doc)
    assert load_error(path) == "unsupported model format version 2 (expected 1)"
    doc["model"]["max_depth"] = "six"
    path = write_doc(tmp_path / "v2bad.json", doc)
    assert load_error(path).startswith(f"deserialize model '{path}': invalid type: string \"six\", expected usize at line 1 column ")


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{}", "missing field `format_version` at line 1 column 1"),
    ('{"format_version":1,"model":{}}', "missing field `max_depth` at line 1 column 29"),
    ('{"format_version":1,"model":{"max_depth":-1}}', "invalid value: integer `-1`, expected usize at line 1 column 43"),
    ('{"format_version":1,"format_version":1}', "duplicate field `format_version` at line 1 column 36"),
    ('[1]', "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 2"),
    ('{"format_version":1,"model":[]}', "invalid length 0, expected struct KorvaneModel with 230 elements at line 1 column 29"),
    ('{"format_version":1,"model":7}', "invalid type: integer `7`, expected struct KorvaneModel at line 1 column 29"),
    ('{"format_version":1.0}', "invalid type: floating point `1.0`, expected u32 at line 1 column 21"),
    ('{"format_version":1,}', "trailing comma at line 1 column 21"),
    ('{"format_version" 1}', "expected `:` at line 1 column 19"),
    ('{"a":tru}', "expected ident at line 1 column 9"),
    ('{"\\q":1}', "invalid escape at line 1 column 4"),
    ('{"a":01}', "invalid number at line 1 column 7"),
    ('{"format_version":1e999}', "number out of range at line 1 column 23"),
    ('{"format_version":1,"model":{"trees":[{"values":[1,2', "EOF while parsing a list at line 1 column 52"),
    ('{"format_version":1,"model":{"trees":[{"values":[null,"x"]}]}}',
     'invalid type: string "x", expected f64 at line 1 column 57'),
])
def test_reading_errors_surface_with_path_and_position(tmp_path, text, message):
    path = tmp_path / "bad.json"
    path.write_text(text)
    assert load_error(path) == f"deserialize model '{path}': {message}"


def test_trailing_document_and_whitespace(tmp_path):
    path = tmp_path / "t.json"
    path.write_bytes(DATA.read_bytes() + b" \n\t\r\n")
    assert korvane.KorvaneModel.load_model(str(path)).n_trees() == 3
    path.write_bytes(DATA.read_bytes() + b"{}")
    assert load_error(path).endswith(f"trailing characters at line 1 column {len(DATA.read_bytes()) + 1}")


def test_tampered_files_are_refused_with_the_reason(tmp_path):
    cases = [
        (lambda m: m["trees"][0]["left_children"].__setitem__(0, 999),
         "tree 0: child 999 of node 0 is not a later node below the node count 15"),
        (lambda m: m["trees"][1]["values"].pop(), "tree 1: values has 6 entries, expected one per node (7 nodes)"),
        (lambda m: m["trees"][0]["split_features"].__setitem__(0, 40),
         "tree 0: split feature 40 at node 0 is not below the binned feature count 4"),
        (lambda m: m["binned"]["bin_indices"].pop(),
         "binned data: bin_indices has 239 entries, expected n_features x n_rows"),
        (lambda m: m["binned"]["virtual_defs"].__setitem__(0, {"Identity": 9}),
         "binned data: virtual_defs entry 0 reads column 9 past the row width 3"),
        (lambda m: m.update(task="multiclass", n_classes=0),
         "a multiclass model with trees needs n_classes and multiclass_trees_per_class of at least 1"),
    ]
    for tamper, reason in cases:
        doc = small_doc()
        tamper(doc["model"])
        path = write_doc(tmp_path / "tampered.json", doc)
        assert load_error(path) == f"deserialize model '{path}': {reason}"


def test_file_errors_are_os_errors(tmp_path):
    missing = tmp_path / "none.json"
    with pytest.raises(OSError, match=f"^read model '{missing}': No such file or directory$"):
        korvane.KorvaneModel.load_model(str(missing))
    model = korvane.KorvaneModel.load_model(str(DATA))
    target = tmp_path / "no_dir" / "m.json"
    with pytest.raises(OSError, match=f"^write model '{target}': No such file or directory$"):
        model.save_model(str(target))


@pytest.mark.parametrize("path, reason", [("/dev/zero", "not a regular file"),
                                          ("/dev/null", "not a regular file"),
                                          ("/", "Is a directory")])
def test_a_path_that_is_no_file_is_refused_before_reading(path, reason):
    # /dev/zero would be read without end; a FIFO stays readable (its
    # writer ends the stream).
    with pytest.raises(OSError, match=f"^read model '{path}': {reason}$"):
        korvane.KorvaneModel.load_model(path)


def test_nul_in_path_is_refused_before_opening(tmp_path):
    bad = str(tmp_path / "a") + "\0b"
    with pytest.raises(OSError) as info:
        korvane.KorvaneModel.load_model(bad)
    assert str(info.value) == f"read model '{bad}': file name contained an unexpected NUL byte"
    model = korvane.KorvaneModel.load_model(str(DATA))
    with pytest.raises(OSError) as info:
        model.save_model(bad)
    assert str(info.value) == f"write model '{bad}': file name contained an unexpected NUL byte"
    assert os.listdir(tmp_path) == []


def test_failed_save_leaves_the_old_file_intact(tmp_path):
    model = korvane.KorvaneModel.load_model(str(DATA))
    path = tmp_path / "m.json"
    path.write_text("old contents")
    os.chmod(tmp_path, 0o500)  # no new entries in the directory
    try:
        if os.geteuid() == 0:
            pytest.skip("root ignores directory permissions")
        with pytest.raises(OSError, match=f"^write model '{path}': Permission denied$"):
            model.save_model(str(path))
    finally:
        os.chmod(tmp_path, 0o700)
    assert path.read_text() == "old contents"
    assert os.listdir(tmp_path) == ["m.json"]


def test_save_replaces_atomically_with_umask_mode(tmp_path):
    model = korvane.KorvaneModel.load_model(str(DATA))
    path = tmp_path / "m.json"
    path.write_text("old")
    old = os.umask(0o077)
    try:
        model.save_model(str(path))
    finally:
        os.umask(old)
    assert path.read_bytes() == DATA.read_bytes()
    assert os.listdir(tmp_path) == ["m.json"]
    fresh = tmp_path / "fresh.json"
    old = os.umask(0o027)
    try:
        model.save_model(str(fresh))
    finally:
        os.umask(old)
    assert fresh.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("arg", [pathlib.Path("x.json"), b"x.json", None])
def test_path_must_be_a_str(arg):
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        korvane.KorvaneModel.load_model(arg)
    model = korvane.KorvaneModel.load_model(str(DATA))
    with pytest.raises(TypeError, match=r"^argument 'path': .*'str'"):
        model.save_model(arg)


def test_binding_errors():
    with pytest.raises(TypeError):
        korvane.KorvaneModel.load_model()
    with pytest.raises(TypeError):
        korvane.KorvaneModel.load_model("a", "b")
    with pytest.raises(TypeError):
        korvane.KorvaneModel.load_model(str(DATA)).save_model()


# ---- round trips of trained models ------------------------------------------------

def trained(task, seed=0, **kw):
    import numpy as np
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(400, 4))
    x[::7, 1] = np.nan
    signal = x[:, 0] - 0.5 * np.nan_to_num(x[:, 1]) + 0.3 * x[:, 2] * x[:, 3]
    if task == "regression":
        y = signal + 0.1 * rng.normal(size=400)
    elif task in ("binary", "rank"):
        y = (signal > 0).astype(np.float64)
    else:
        y = rng.poisson(np.exp(0.3 * signal)).astype(np.float64)
    m = korvane.KorvaneModel(task=task, num_bins=16, max_depth=3, seed=seed, **kw)
    m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=16, eval_x=x[:100], eval_y=y[:100]), 12)
    return m, x


def fields_equal(a_path, b_path):
    # Parsed documents compare every field (NaN-aware through json's NaN-free text).
    return json.loads(pathlib.Path(a_path).read_text()) == json.loads(pathlib.Path(b_path).read_text())


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
def test_trained_model_round_trips_bit_for_bit(tmp_path, task):
    import numpy as np
    m, x = trained(task)
    first = tmp_path / "first.json"
    m.save_model(str(first))
    loaded = korvane.KorvaneModel.load_model(str(first))
    second = tmp_path / "second.json"
    loaded.save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
    assert fields_equal(first, second)
    before, after = m.predict(x), loaded.predict(x)
    assert before.tobytes() == after.tobytes()
    for name in ("task_name", "n_trees", "n_classes", "best_tree_count", "tree_weights", "val_loss_history",
                 "tree_info", "split_op_counts", "lookup_op_counts", "feature_split_counts"):
        assert getattr(m, name)() == getattr(loaded, name)(), name
    # Saving the same model twice gives the same bytes.
    m.save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
    assert np.isfinite(after).all()


def test_trained_model_array_form_and_missing_defaulted_fields(tmp_path):
    m, x = trained("binary", seed=4)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    arr = tmp_path / "arr.json"
    arr.write_text(json.dumps({"model": list(doc["model"].values()), "format_version": 1}))
    assert korvane.KorvaneModel.load_model(str(arr)).predict(x).tobytes() == m.predict(x).tobytes()
    # Left-out defaulted settings read as zero values; the trees still predict the same.
    for key in ("verbose", "cfe_folds", "cfe_aggmax", "residual_focus_mode", "split_audit_fraction"):
        del doc["model"][key]
    partial = tmp_path / "partial.json"
    partial.write_text(json.dumps(doc))
    loaded = korvane.KorvaneModel.load_model(str(partial))
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()
    out = tmp_path / "out.json"
    loaded.save_model(str(out))
    again = json.loads(out.read_text())["model"]
    assert (again["verbose"], again["cfe_folds"], again["cfe_aggmax"], again["residual_focus_mode"]) == (0, 0, False, "")


def test_loaded_model_can_be_trained_again(tmp_path):
    m, x = trained("regression", seed=2)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    loaded = korvane.KorvaneModel.load_model(str(path))
    import numpy as np
    y = x[:, 0].copy()
    loaded.fit_binned(korvane.KorvaneDataset(np.nan_to_num(x), y, num_bins=16), 3)
    assert loaded.n_trees() == 3


def test_save_failing_midway_keeps_the_old_file(tmp_path):
    # A file-size limit makes the write fail partway through the document,
    # for root as for anyone; run in a child so the limit stays there.
    import subprocess
    import sys
    import textwrap
    path = tmp_path / "m.json"
    path.write_text("old contents")
    code = textwrap.dedent(f"""
        import resource, signal, korvane
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        model = korvane.KorvaneModel.load_model({str(DATA)!r})
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            model.save_model({str(path)!r})
        except OSError as e:
            print(e)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.path.dirname(korvane.__file__),
                                                                     os.environ.get("PYTHONPATH", "")] if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == f"write model '{path}': File too large"
    assert path.read_text() == "old contents"
    assert os.listdir(tmp_path) == ["m.json"]


FEATURE_LIMIT = "is past the largest column count 32-bit feature ids reach (4294967294)"


@pytest.mark.parametrize("field,value,reason", [
    # Counts no 32-bit feature id reaches are refused before they size
    # anything (2^33 columns once cost 2.1 GB of flags).
    ("binned", 2**33, f"binned data: n_features 8589934592 {FEATURE_LIMIT}"),
    ("binned", 2**63, f"binned data: n_features 9223372036854775808 {FEATURE_LIMIT}"),
    ("binned", 2**32 - 1, f"binned data: n_features 4294967295 {FEATURE_LIMIT}"),
    ("model", 2**63, f"n_features 9223372036854775808 {FEATURE_LIMIT}"),
    ("model", 2**32 - 1, f"n_features 4294967295 {FEATURE_LIMIT}"),
    # A reachable count is held against the columns the file holds.
    ("binned", 2**32 - 2, "binned data: bin_indices has 240 entries, expected n_features x n_rows"),
])
def test_feature_counts_are_checked_before_they_size_anything(tmp_path, field, value, reason):
    doc = small_doc()
    (doc["model"]["binned"] if field == "binned" else doc["model"])["n_features"] = value
    path = write_doc(tmp_path / "counted.json", doc)
    start = time.monotonic()
    assert load_error(path) == f"deserialize model '{path}': {reason}"
    assert time.monotonic() - start < 2.0


def test_a_reachable_model_width_loads_as_written(tmp_path):
    # A refused fit may leave the model wider than its bins; the width
    # stays as the file says.
    doc = small_doc()
    doc["model"]["n_features"] = 2**32 - 2
    path = write_doc(tmp_path / "wide.json", doc)
    model = korvane.KorvaneModel.load_model(path)
    again = tmp_path / "again.json"
    model.save_model(str(again))
    assert json.loads(again.read_text())["model"]["n_features"] == 2**32 - 2
