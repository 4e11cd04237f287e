"""KorvaneModel construction: argument conversion and its errors.

The stored values after the clamp rules are checked against the record in the
C++ tests (tests/cpp/model/test_model_record.cpp); nothing user-visible exposes
them beyond task_name().
"""
import numpy as np
import pytest

import korvane


class FloatLike:
    def __float__(self):
        return 0.25


class IndexLike:
    def __index__(self):
        return 7


class Text(str):
    pass


# (keyword, value) pairs that every conversion kind accepts.
ACCEPTED = [
    ("learning_rate", 0.1), ("learning_rate", 1), ("learning_rate", FloatLike()),
    ("learning_rate", IndexLike()), ("learning_rate", np.float64(0.5)),
    ("learning_rate", float("nan")), ("learning_rate", float("inf")),
    ("max_depth", 3), ("max_depth", IndexLike()), ("max_depth", np.int64(4)),
    ("max_depth", True), ("max_depth", 2**64 - 1),
    ("complement_debias_mode", 255), ("jit_catpair_k_buckets", 0),
    ("honest", True), ("honest", np.bool_(False)),
    ("task", "binary"), ("task", Text("binary")), ("grow_policy", "no_such_policy"),
    ("feature_gain_prior", [1.0, 2]), ("feature_gain_prior", np.array([0.5, 1.5])),
    ("feature_gain_prior", ()), ("class_weights", (1.0, FloatLike())),
    ("cat_features", (True, False)), ("cat_features", [np.bool_(True)]),
    ("monotone_constraints", [1, -1, 0]), ("monotone_constraints", [-128, 127]),
    ("feature_view_groups", [0, 4294967295]),
    ("seed", None), ("seed", 0), ("seed", 2**64 - 1),
]


@pytest.mark.parametrize("name, value", ACCEPTED)
def test_accepted_values(name, value):
    model = korvane.KorvaneModel(**{name: value})
    assert model.task_name() == (str(value) if name == "task" else "regression")


# (keyword, value, exception type, exact message)
REFUSED = [
    ("learning_rate", "a", TypeError, "argument 'learning_rate': must be real number, not str"),
    ("learning_rate", None, TypeError,
     "argument 'learning_rate': must be real number, not NoneType"),
    ("max_depth", 1.5, TypeError,
     "argument 'max_depth': 'float' object cannot be interpreted as an integer"),
    ("max_depth", None, TypeError,
     "argument 'max_depth': 'NoneType' object cannot be interpreted as an integer"),
    ("max_depth", -1, OverflowError, "can't convert negative int to unsigned"),
    ("max_depth", 2**64, OverflowError, "int too big to convert"),
    ("complement_debias_mode", 256, OverflowError,
     "out of range integral type conversion attempted"),
    ("jit_catpair_k_buckets", 300, OverflowError,
     "out of range integral type conversion attempted"),
    ("jit_catpair_k_buckets", -1, OverflowError,
     "out of range integral type conversion attempted"),
    ("complement_debias_mode", "3", TypeError,
     "argument 'complement_debias_mode': 'str' object cannot be interpreted as an integer"),
    ("honest", 1, TypeError, "argument 'honest': 'int' object is not an instance of 'bool'"),
    ("honest", None, TypeError, "argument 'honest': 'None' is not an instance of 'bool'"),
    ("honest", "yes", TypeError, "argument 'honest': 'str' object is not an instance of 'bool'"),
    ("task", 1, TypeError, "argument 'task': 'int' object is not an instance of 'str'"),
    ("task", None, TypeError, "argument 'task': 'None' is not an instance of 'str'"),
    ("cat_features", [1, 0], TypeError,
     "argument 'cat_features': 'int' object is not an instance of 'bool'"),
    ("cat_features", "ab", TypeError,
     "argument 'cat_features': a str cannot be converted into a list"),
    ("cat_features", 5, TypeError,
     "argument 'cat_features': 'int' object is not an instance of 'Sequence'"),
    ("cat_features", {True}, TypeError,
     "argument 'cat_features': 'set' object is not an instance of 'Sequence'"),
    ("feature_gain_prior", ["a"], TypeError,
     "argument 'feature_gain_prior': must be real number, not str"),
    ("class_weights", "1.0", TypeError,
     "argument 'class_weights': a str cannot be converted into a list"),
    ("monotone_constraints", [1, 200], OverflowError,
     "out of range integral type conversion attempted"),
    ("monotone_constraints", [1.0], TypeError,
     "argument 'monotone_constraints': 'float' object cannot be interpreted as an integer"),
    ("feature_view_groups", [2**32], OverflowError,
     "out of range integral type conversion attempted"),
    ("feature_view_groups", [-1], OverflowError,
     "out of range integral type conversion attempted"),
    ("seed", -1, OverflowError, "can't convert negative int to unsigned"),
    ("seed", "7", TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("name, value, error, text", REFUSED)
def test_refused_values(name, value, error, text):
    with pytest.raises(error) as err:
        korvane.KorvaneModel(**{name: value})
    assert type(err.value) is error  # an overflow is never wrapped into a TypeError
    assert str(err.value) == text


def test_first_failing_argument_in_signature_order_is_reported():
    # max_depth (position 2) is converted before task (position 11), whatever
    # the keyword order of the call.
    with pytest.raises(TypeError, match="^argument 'max_depth'"):
        korvane.KorvaneModel(task=1, max_depth=1.5)


def test_wrapped_error_keeps_the_original_cause():
    class Bad:
        def __float__(self):
            raise TypeError("no float here") from KeyError("origin")

    with pytest.raises(TypeError) as err:
        korvane.KorvaneModel(gamma=Bad())
    assert str(err.value) == "argument 'gamma': no float here"
    assert isinstance(err.value.__cause__, KeyError)


def test_errors_other_than_type_errors_pass_unchanged():
    class Broken:
        def __float__(self):
            raise ValueError("broken float")

    with pytest.raises(ValueError, match="^broken float$"):
        korvane.KorvaneModel(gamma=Broken())


def test_parameters_are_positional_or_keyword_in_signature_order():
    # The eleventh positional parameter is task.
    positional = [0.3, 6, 1.0, 0.0, False, 2, 1.0, 0.0, 1.0, 1.0, "rank"]
    assert korvane.KorvaneModel(*positional).task_name() == "rank"
    with pytest.raises(TypeError, match="^argument 'vertical_init'"):
        korvane.KorvaneModel(0.3, 6, 1.0, 0.0, 1)


def test_defaults_give_regression():
    assert korvane.KorvaneModel().task_name() == "regression"
