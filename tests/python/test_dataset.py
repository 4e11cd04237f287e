"""KorvaneDataset: construction, its four properties and its errors.

The bins themselves are checked in the C++ tests (tests/cpp/model/
test_dataset_build.cpp and tests/cpp/tree/); here the Python surface.
"""
import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import korvane

RNG = np.random.default_rng(0)
X = RNG.normal(size=(40, 3))
X[::7, 1] = np.nan
Y = RNG.normal(size=40)
EX = RNG.normal(size=(9, 3))
EY = RNG.normal(size=9)


def test_without_eval_part():
    d = korvane.KorvaneDataset(X, Y)
    assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (40, 3, 3, False)
    assert type(d.n_rows) is int and type(d.has_eval) is bool
    d = korvane.KorvaneDataset(X, Y, eval_x=None, eval_y=None)
    assert d.has_eval is False


def test_with_eval_part_and_every_argument():
    d = korvane.KorvaneDataset(X, Y, [True, False, False], 16, 4, EX, EY, 0.5)
    assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (40, 3, 3, True)
    d = korvane.KorvaneDataset(x=X, y=Y, eval_y=EY, eval_x=EX, split_pessimism=float("nan"),
                               num_bins=0, max_cat_bins=2**64 - 1, cat_features=())
    assert d.has_eval is True


def test_memory_order_and_zero_rows():
    f = np.asfortranarray(X)
    assert korvane.KorvaneDataset(f, Y[::1]).n_rows == 40
    strided = korvane.KorvaneDataset(X[::2], Y[::2], eval_x=EX[:, :], eval_y=EY)
    assert (strided.n_rows, strided.has_eval) == (20, True)
    empty = korvane.KorvaneDataset(np.empty((0, 2)), np.empty(0))
    assert (empty.n_rows, empty.n_features) == (0, 2)


def test_properties_are_read_only():
    d = korvane.KorvaneDataset(X, Y)
    for name in ("n_rows", "n_features", "n_features_raw", "has_eval"):
        with pytest.raises(AttributeError):
            setattr(d, name, 1)


I64 = np.zeros((40, 3), dtype=np.int64)

# (keyword arguments over the valid base, exception type, exact message)
ERRORS = [
    (dict(x=X.tolist()), TypeError, "'list' object is not an instance of 'ndarray'"),
    (dict(x=I64), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (dict(x=X[0]), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (dict(x=None), TypeError, "'None' is not an instance of 'ndarray'"),
    (dict(y=list(Y)), TypeError, "'list' object is not an instance of 'ndarray'"),
    (dict(y=Y.reshape(40, 1)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (dict(y=Y[:39]), ValueError, "y length (39) must equal X rows (40)"),
    (dict(cat_features=[True]), ValueError, "cat_features length (1) must equal X width (3)"),
    (dict(eval_x=EX), ValueError, "eval_x and eval_y must be provided together"),
    (dict(eval_y=EY), ValueError, "eval_x and eval_y must be provided together"),
    (dict(eval_x=EX, eval_y=None), ValueError, "eval_x and eval_y must be provided together"),
    (dict(eval_x=EX[:, :2], eval_y=EY), ValueError, "eval_x width (2) must equal X width (3)"),
    (dict(eval_x=EX, eval_y=EY[:4]), ValueError, "eval_y length (4) must equal eval_x rows (9)"),
    (dict(eval_x=EX.tolist(), eval_y=EY), TypeError,
     "'list' object is not an instance of 'ndarray'"),
    (dict(eval_x=EX, eval_y=EY.astype(np.float32)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    # The first failing test wins: y before cat_features, width before eval_y.
    (dict(y=Y[:3], cat_features=[True]), ValueError, "y length (3) must equal X rows (40)"),
    (dict(eval_x=EX[:, :2], eval_y=EY[:1]), ValueError, "eval_x width (2) must equal X width (3)"),
    # Argument conversions name the argument; overflow passes unwrapped.
    (dict(cat_features=[1, 0, 0]), TypeError,
     "argument 'cat_features': 'int' object is not an instance of 'bool'"),
    (dict(cat_features="abc"), TypeError,
     "argument 'cat_features': a str cannot be converted into a list"),
    (dict(num_bins="8"), TypeError,
     "argument 'num_bins': 'str' object cannot be interpreted as an integer"),
    (dict(num_bins=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(max_cat_bins=2**64), OverflowError, "int too big to convert"),
    (dict(split_pessimism="a"), TypeError, "argument 'split_pessimism': must be real number, not str"),
]


@pytest.mark.parametrize("changes, error, text", ERRORS)
def test_errors(changes, error, text):
    kwargs = dict(x=X, y=Y)
    kwargs.update(changes)
    with pytest.raises(error) as err:
        korvane.KorvaneDataset(**kwargs)
    assert type(err.value) is error
    assert str(err.value) == text


def test_binding_errors():
    with pytest.raises(TypeError) as err:
        korvane.KorvaneDataset(X)
    assert str(err.value) == "KorvaneDataset.__new__() missing 1 required positional argument: 'y'"
    with pytest.raises(TypeError):
        korvane.KorvaneDataset(X, Y, nope=1)


def test_shapes_beyond_32_bit_ids_are_refused():
    # Views without memory behind them: the check comes before any copy.
    tall = as_strided(np.zeros(1), shape=(2**32, 1), strides=(0, 8))
    with pytest.raises(ValueError, match=r"^X shape \(4294967296, 1\) exceeds the 32-bit"):
        korvane.KorvaneDataset(tall, np.zeros(3))
    wide = as_strided(np.zeros(1), shape=(1, 2**32), strides=(0, 0))
    with pytest.raises(ValueError, match=r"^X shape \(1, 4294967296\) exceeds the 32-bit"):
        korvane.KorvaneDataset(wide, np.zeros(1))
    tall_eval = as_strided(np.zeros(1), shape=(2**32, 3), strides=(0, 0))
    with pytest.raises(ValueError, match=r"^eval_x shape \(4294967296, 3\) exceeds the 32-bit"):
        korvane.KorvaneDataset(X, Y, eval_x=tall_eval, eval_y=np.zeros(1))


def test_dataset_is_not_a_model():
    d = korvane.KorvaneDataset(X, Y)
    with pytest.raises(TypeError):
        korvane.KorvaneModel.task_name(d)
