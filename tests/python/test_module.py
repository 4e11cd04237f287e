"""The module shell: registration, class objects, receivers, binding errors."""
import gc
import inspect
import pydoc
import weakref

import numpy as np
import pytest

import korvane


def test_all_lists_the_five_names_in_registration_order():
    assert korvane.__all__ == [
        "KorvaneModel",
        "KorvaneDataset",
        "pcf_hash_keys",
        "pcf_posterior_apply",
        "pcf_posterior_oof_apply",
    ]
    for name in korvane.__all__:
        assert getattr(korvane, name) is not None


def test_module_docstring_is_empty():
    assert korvane.__doc__ == ""


def test_classes_report_builtins_and_carry_text_signatures():
    model_doc = korvane.KorvaneModel.__doc__
    assert korvane.KorvaneModel.__module__ == "builtins"
    assert korvane.KorvaneDataset.__module__ == "builtins"
    # The text signature carries the real defaults; __doc__ holds only the
    # text help() prints under it, so the signature shows once.
    signature = korvane.KorvaneModel.__text_signature__
    assert signature.startswith("(learning_rate=0.3, max_depth=6,")
    assert signature.endswith("jit_ltso_enabled=False)")
    assert model_doc.startswith("A gradient-boosted tree model.") and "learning_rate" not in model_doc
    dataset_doc = korvane.KorvaneDataset.__doc__
    assert dataset_doc.startswith(
        "KorvaneDataset(x, y, cat_features=[], num_bins=256, max_cat_bins=0, "
        "eval_x=None, eval_y=None, split_pessimism=0.0)\n--\n\n")
    assert "pre-binned" in dataset_doc


def test_class_signature_shows_every_parameter_with_its_default():
    line = korvane.KorvaneModel.__text_signature__
    params = line[1:-1].split(", ")
    assert len(params) == 147
    defaults = dict(p.split("=") for p in params)
    assert "..." not in defaults.values()
    assert {name: d for name, d in defaults.items() if d.startswith('"')} == {
        "task": '"regression"', "grow_policy": '"depthwise"', "eval_metric": '"auto"',
        "phase_schedule": '""', "split_criterion": '"newton"', "residual_focus_mode": '"full"',
        "residual_focus_hessian_mode": '"equal"'}
    assert [name for name, d in defaults.items() if d == "[]"] == [
        "feature_gain_prior", "cat_features", "monotone_constraints", "feature_view_groups", "class_weights"]
    assert defaults["seed"] == "None"
    assert defaults["adam_eps"] == "1e-8"
    assert defaults["cfe_demote_raw"] == "True"
    assert defaults["jit_catpair_gain_margin"] == "1.05"
    assert params[27:30] == ["thermal=0.0", "stein_leaves=False", "stein_levels=False"]


@pytest.mark.parametrize("method, signature", [
    ("fit", "($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
            "eval_init_score=None, sample_weight=None)"),
    ("fit_binned", "($self, dataset, n_rounds, init_score=None, sample_weight=None)"),
    ("predict", "($self, x, init_score=None)"),
    ("predict_truncated", "($self, x, n_trees, init_score=None)"),
    ("predict_checkpoints", "($self, x, checkpoints, init_score=None)"),
    ("predict_pruned", "($self, x, tau)"),
    ("predict_with_tree_mask", "($self, x, mask)"),
    ("leaf_indices", "($self, x)"),
    ("set_tree_weights", "($self, weights)"),
    ("add_leaf_corrections", "($self, tree_idx, node_idx, delta)"),
    ("set_soft_predict_bandwidth", "($self, bw)"),
    ("save_model", "($self, path)"),
    ("load_model", "(path)"),
    ("n_trees", "($self)"),
    ("feature_split_counts", "($self)"),
])
def test_method_text_signatures(method, signature):
    assert getattr(korvane.KorvaneModel, method).__text_signature__ == signature


def test_help_shows_the_constructor_signature_once_with_real_defaults():
    text = pydoc.render_doc(korvane.KorvaneModel, renderer=pydoc.plaintext)
    assert "Ellipsis" not in text and "=..." not in text
    assert text.count("KorvaneModel(learning_rate=0.3,") == 1
    assert "task='regression'" in text and "class_weights=[]" in text
    defaults = {n: p.default for n, p in inspect.signature(korvane.KorvaneModel).parameters.items()}
    assert defaults["grow_policy"] == "depthwise" and defaults["phase_schedule"] == ""
    assert defaults["cat_features"] == [] and defaults["learning_rate"] == 0.3


@pytest.mark.parametrize("method,start", [
    ("fit", "Train n_rounds boosting rounds on x"),
    ("predict", "Predict the rows of x"),
    ("save_model", "Write the model to the file at path"),
    ("predict_checkpoints", "Predict after each of several tree counts"),
])
def test_main_methods_have_docstrings(method, start):
    doc = getattr(korvane.KorvaneModel, method).__doc__
    assert doc.startswith(start) and len(doc.split("\n")) >= 3


def test_method_docstrings_after_the_signature():
    cls = korvane.KorvaneModel
    assert cls.n_trees.__doc__ == (
        "Cheap tree count (avoids marshaling full tree_info per predict call).")
    assert cls.tree_weights.__doc__ == (
        "Return per-tree weights. Empty means every tree has weight 1.0.")
    assert cls.val_loss_history.__doc__.startswith("PASA: validation-loss history")
    assert cls.set_tree_weights.__doc__.startswith(
        "Set per-tree weights used by predict() and predict_truncated().\n\n")
    assert korvane.pcf_hash_keys.__text_signature__ == "(x, cols, hash_bins)"


def test_instances_have_no_dict_and_no_weakref():
    model = korvane.KorvaneModel()
    with pytest.raises(AttributeError):
        model.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert not gc.is_tracked(model)


def test_reading_a_method_gives_a_bound_method():
    model = korvane.KorvaneModel()
    assert callable(model.n_trees)
    assert model.n_trees() == 0


@pytest.mark.parametrize("receiver, text", [
    (object(), "'object' object is not an instance of 'KorvaneModel'"),
    (None, "'None' is not an instance of 'KorvaneModel'"),
    (1.5, "'float' object is not an instance of 'KorvaneModel'"),
])
def test_wrong_receiver_is_a_type_mismatch(receiver, text):
    for method in ("n_trees", "task_name", "tree_info", "feature_split_counts"):
        with pytest.raises(TypeError) as err:
            getattr(korvane.KorvaneModel, method)(receiver)
        assert str(err.value) == text


def test_subclass_instances_are_accepted_receivers():
    class Tuned(korvane.KorvaneModel):
        pass

    model = Tuned(task="binary")
    assert korvane.KorvaneModel.task_name(model) == "binary"
    assert model.n_trees() == 0


def test_fresh_model_inspection():
    model = korvane.KorvaneModel(task="poisson")
    assert model.task_name() == "poisson"
    assert model.n_trees() == 0
    assert model.n_classes() == 0
    assert model.best_tree_count() == 0
    assert model.tree_weights() == []
    assert model.val_loss_history() == []
    assert model.tree_info() == []
    assert model.split_op_counts() == (0, 0, 0, 0, 0)
    assert model.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert model.feature_split_counts() == [0.0]


X = np.zeros((2, 2))


@pytest.mark.parametrize("call, text", [
    (lambda m: m.predict(X, foo=1),
     "KorvaneModel.predict() got an unexpected keyword argument 'foo'"),
    (lambda m: m.predict(X, x=X),
     "KorvaneModel.predict() got multiple values for argument 'x'"),
    (lambda m: m.predict(X, None, None),
     "KorvaneModel.predict() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda m: m.predict_pruned(X, 1.0, 2),
     "KorvaneModel.predict_pruned() takes 2 positional arguments but 3 were given"),
    (lambda m: m.n_trees(1),
     "KorvaneModel.n_trees() takes no arguments (1 given)"),
    (lambda m: m.tree_info(1, 2),
     "KorvaneModel.tree_info() takes no arguments (2 given)"),
    (lambda m: m.n_trees(x=1),
     "KorvaneModel.n_trees() takes no keyword arguments"),
    (lambda m: m.predict(),
     "KorvaneModel.predict() missing 1 required positional argument: 'x'"),
    (lambda m: m.fit(X),
     "KorvaneModel.fit() missing 2 required positional arguments: 'y' and 'n_rounds'"),
    (lambda m: m.fit(),
     "KorvaneModel.fit() missing 3 required positional arguments: 'x', 'y', and 'n_rounds'"),
    (lambda m: m.fit(y=X, n_rounds=1),
     "KorvaneModel.fit() missing 1 required positional argument: 'x'"),
    (lambda m: korvane.KorvaneModel(*range(148)),
     "KorvaneModel.__new__() takes from 0 to 147 positional arguments but 148 were given"),
    (lambda m: korvane.KorvaneModel(0.1, learning_rate=0.2),
     "KorvaneModel.__new__() got multiple values for argument 'learning_rate'"),
    (lambda m: korvane.KorvaneModel(learning_rat=0.2),
     "KorvaneModel.__new__() got an unexpected keyword argument 'learning_rat'"),
    (lambda m: korvane.pcf_hash_keys(X, [0]),
     "pcf_hash_keys() missing 1 required positional argument: 'hash_bins'"),
    (lambda m: korvane.pcf_hash_keys(X, [0], 1, 2),
     "pcf_hash_keys() takes 3 positional arguments but 4 were given"),
    (lambda m: korvane.KorvaneDataset(),
     "KorvaneDataset.__new__() missing 2 required positional arguments: 'x' and 'y'"),
])
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as err:
        call(korvane.KorvaneModel())
    assert str(err.value) == text
