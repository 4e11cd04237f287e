"""save_model and load_model: the model file written and read whole."""
import json
import os
import pathlib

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
