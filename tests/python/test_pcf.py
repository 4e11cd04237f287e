"""The posterior-encoding module functions: hashed keys and class posteriors."""
import math
import re

import numpy as np
import pytest

import korvane
from korvane import pcf_hash_keys, pcf_posterior_apply, pcf_posterior_oof_apply

# ---- pcf_hash_keys -----------------------------------------------------------


@pytest.mark.parametrize("rows, cols, hash_bins, expected", [
    ([[3.0, 5.0]], [0, 1], 1000, [501]),
    ([[3.0, 5.0]], [0, 1], 7, [1]),
    ([[3.0, 5.0]], [0, 1], 0, [8888826774961814531]),
    ([[3.0, 5.0]], [1, 0], 0, [5122436222766539453]),
    ([[-2.0, 1.5]], [0, 1], 1000, [789]),
    # One column: the truncated value itself, hash_bins not applied.
    ([[-7.9, 0.0], [120.2, 0.0]], [0], 50, [-7, 120]),
    ([[math.nan], [0.3], [-0.7], [math.inf], [-math.inf]], [0], 0,
     [0, 0, 0, 2**63 - 1, -2**63]),
    # hash_bins 1 with several columns puts every row in key 0.
    ([[1.0, 2.0], [9.0, -4.0]], [0, 1], 1, [0, 0]),
])
def test_hash_keys_worked_values(rows, cols, hash_bins, expected):
    keys = pcf_hash_keys(np.array(rows, dtype=np.float64), cols, hash_bins)
    assert keys.dtype == np.int64 and keys.ndim == 1
    assert keys.flags.writeable and keys.flags.owndata is False  # buffer handed over, not copied
    assert keys.tolist() == expected


def test_hash_keys_accepts_any_memory_order_and_keywords():
    rng = np.random.default_rng(3)
    x = rng.integers(-50, 50, size=(40, 6)).astype(np.float64)
    expected = pcf_hash_keys(x, [4, 1, 3], 0)
    assert np.array_equal(pcf_hash_keys(np.asfortranarray(x), [4, 1, 3], 0), expected)
    wide = np.zeros((40, 12))
    wide[:, ::2] = x
    assert np.array_equal(pcf_hash_keys(wide[:, ::2], (4, 1, 3), 0), expected)
    assert np.array_equal(pcf_hash_keys(hash_bins=0, cols=[4, 1, 3], x=x), expected)


def test_hash_keys_modular_rule_is_never_negative():
    x = -np.arange(1, 301, dtype=np.float64).reshape(100, 3)
    keys = pcf_hash_keys(x, [0, 1, 2], 17)
    assert keys.min() >= 0 and keys.max() < 17


def test_hash_keys_full_tuple_keys_depend_on_order_and_allow_repeats():
    x = np.array([[3.0, 5.0], [4.0, 4.0]])
    assert pcf_hash_keys(x, [0, 1], 0)[0] != pcf_hash_keys(x, [1, 0], 0)[0]
    repeated = pcf_hash_keys(x, [0, 0], 0)
    assert repeated[1] == pcf_hash_keys(x, [1, 1], 0)[1]  # both are the tuple (4, 4)
    assert (repeated >= 0).all()


def test_hash_keys_empty_rows():
    keys = pcf_hash_keys(np.zeros((0, 3)), [2], 5)
    assert keys.shape == (0,) and keys.dtype == np.int64


X3 = np.zeros((2, 3))


@pytest.mark.parametrize("args, error, text", [
    ((X3, [], -1), ValueError, "cols must not be empty"),
    ((X3, [0], -1), ValueError, "hash_bins must be non-negative; use 0 for full tuple keys"),
    ((X3, [3], 0), ValueError, "column 3 outside n_features=3"),
    ((X3, [0, 5, 9], 10), ValueError, "column 5 outside n_features=3"),
    ((X3, [-1], 0), OverflowError, "can't convert negative int to unsigned"),
    ((X3, "01", 0), TypeError, "argument 'cols': a str cannot be converted into a list"),
    ((X3, [0.0], 0), TypeError,
     "argument 'cols': 'float' object cannot be interpreted as an integer"),
    ((X3, [0], 1.5), TypeError,
     "argument 'hash_bins': 'float' object cannot be interpreted as an integer"),
    ((X3, [0], 2**63), OverflowError, "int too big to convert"),
])
def test_hash_keys_errors(args, error, text):
    with pytest.raises(error) as err:
        pcf_hash_keys(*args)
    assert type(err.value) is error
    assert str(err.value) == text


@pytest.mark.parametrize("x, text", [
    ([[1.0]], "argument 'x': 'list' object is not an instance of 'ndarray'"),
    (None, "argument 'x': 'None' is not an instance of 'ndarray'"),
    (np.zeros(3), "argument 'x': 'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2), dtype=np.float32),
     "argument 'x': 'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2), dtype=np.int64),
     "argument 'x': 'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2), dtype=">f8"),
     "argument 'x': 'ndarray' object is not an instance of 'ndarray'"),
])
def test_hash_keys_array_conversion(x, text):
    with pytest.raises(TypeError) as err:
        pcf_hash_keys(x, [0], 0)
    assert str(err.value) == text


# ---- posterior encoding ----------------------------------------------------

def i64(values):
    return np.array(values, dtype=np.int64)


KEY7 = [0.5, 0.5, 1.0986122886681096, 0.5, 0.0]
KEY8 = [0.3333333333333333, 0.6666666666666666, 0.6931471805599453, 0.3333333333333333,
        0.05663301226513251]
KEY7_WITHOUT_LABEL_0 = [0.6666666666666666, 0.3333333333333333, 0.6931471805599453,
                        0.3333333333333333, 0.05663301226513251]
UNSEEN = [0.5, 0.5, 0.0, 0.0, 0.0]
FIT_KEYS, FIT_LABELS, FOLDS = i64([7, 7, 8]), i64([0, 1, 1]), i64([0, 1, 0])


@pytest.mark.parametrize("apply_keys, expected", [
    ([7], [KEY7]),
    ([8], [KEY8]),
    ([9], [UNSEEN]),
    ([8, 9, 7, 7], [KEY8, UNSEEN, KEY7, KEY7]),
    ([], []),
])
def test_posterior_apply_worked_example(apply_keys, expected):
    out = pcf_posterior_apply(FIT_KEYS, FIT_LABELS, i64(apply_keys), 2, 2.0, [0.5, 0.5])
    assert out.dtype == np.float64 and out.shape == (len(apply_keys), 5)
    assert out.flags.c_contiguous and out.flags.writeable
    np.testing.assert_allclose(out, np.array(expected).reshape(-1, 5), rtol=1e-15, atol=0)


def test_posterior_oof_worked_example():
    oof, applied = pcf_posterior_oof_apply(
        FIT_KEYS, FIT_LABELS, FOLDS, i64([7, 8, 9]), 2, 2, (0.5, 0.5))
    np.testing.assert_allclose(oof, [KEY8, KEY7_WITHOUT_LABEL_0, UNSEEN], rtol=1e-15, atol=0)
    np.testing.assert_allclose(applied, [KEY7, KEY8, UNSEEN], rtol=1e-15, atol=0)


def test_oof_rows_never_use_their_own_fold():
    # Each key's label is constant within a fold and differs between folds,
    # so a row that saw its own fold's counts would lean towards its own label.
    rng = np.random.default_rng(7)
    n, n_folds = 3000, 5
    keys = rng.integers(0, 40, n)
    folds = rng.integers(0, n_folds, n)
    labels = (keys + folds) % 3
    oof, _ = pcf_posterior_oof_apply(i64(keys), i64(labels), i64(folds), i64([]), 3, 0.0,
                                     [1 / 3] * 3)
    for i in range(n):
        outside = (keys == keys[i]) & (folds != folds[i])
        if not outside.any():
            assert oof[i, :3].tolist() == [1 / 3] * 3
            continue
        expected = np.bincount(labels[outside], minlength=3) / outside.sum()
        np.testing.assert_allclose(oof[i, :3], expected, rtol=1e-12)
        assert oof[i, 3] == pytest.approx(math.log1p(outside.sum()))


def test_oof_negative_fold_rows_are_zero_but_still_count():
    keys, labels = i64([1, 1, 1]), i64([0, 1, 1])
    oof, applied = pcf_posterior_oof_apply(keys, labels, i64([0, -1, 1]), i64([1]), 2, 0.0,
                                           [0.5, 0.5])
    assert oof[1].tolist() == [0.0] * 5
    # Row 0 (fold 0) sees rows 1 (no fold) and 2: labels 1, 1.
    assert oof[0, :2].tolist() == [0.0, 1.0]
    assert applied[0, :2].tolist() == pytest.approx([1 / 3, 2 / 3])


def test_fold_ids_need_not_be_consecutive():
    rng = np.random.default_rng(1)
    keys, labels = i64(rng.integers(0, 5, 60)), i64(rng.integers(0, 2, 60))
    folds = rng.integers(0, 3, 60)
    a, _ = pcf_posterior_oof_apply(keys, labels, i64(folds), i64([]), 2, 1.0, [0.4, 0.6])
    b, _ = pcf_posterior_oof_apply(keys, labels, i64(np.array([0, 5, 9])[folds]), i64([]), 2,
                                   1.0, [0.4, 0.6])
    assert np.array_equal(a, b)


def test_alpha_zero_gives_frequencies_and_full_evidence():
    out = pcf_posterior_apply(i64([1, 1, 1, 1]), i64([0, 1, 1, 1]), i64([1, 2]), 2, 0.0,
                              [0.25, 0.75])
    assert out[0, :2].tolist() == [0.25, 0.75]
    assert out[0, 3] == 1.0
    assert out[1].tolist() == [0.25, 0.75, 0.0, 0.0, 0.0]


def test_single_class_rows_have_width_four_and_empty_fit_gives_unseen_rows():
    out = pcf_posterior_apply(i64([]), i64([]), i64([3, 4]), 1, 1.0, [1.0])
    assert out.tolist() == [[1.0, 0.0, 0.0, 0.0]] * 2
    oof, applied = pcf_posterior_oof_apply(i64([]), i64([]), i64([]), i64([]), 1, 1.0, [1.0])
    assert oof.shape == (0, 4) and applied.shape == (0, 4)


def test_same_array_for_several_arguments():
    keys = i64([0, 1, 1])
    out = pcf_posterior_apply(keys, keys, keys, 2, 1.0, [0.5, 0.5])
    assert out.shape == (3, 5)


A = i64([1, 2])


@pytest.mark.parametrize("call, error, text", [
    (lambda: pcf_posterior_apply(A, A, A, 0, 1.0, []), ValueError, "n_classes must be positive"),
    (lambda: pcf_posterior_apply(A, A, A, 3, 1.0, [0.5]), ValueError,
     "global_prior length must equal n_classes"),
    (lambda: pcf_posterior_apply(A, i64([1]), A, 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
     "keys_fit and y_fit must have the same length"),
    (lambda: pcf_posterior_apply(A, i64([0, 3]), A, 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
     "label 3 outside [0, 3)"),
    (lambda: pcf_posterior_apply(A, i64([-1, 0]), A, 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
     "label -1 outside [0, 3)"),
    (lambda: pcf_posterior_oof_apply(A, A, i64([0]), A, 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
     "keys_fit, y_fit, and fold_ids must have the same length"),
    (lambda: pcf_posterior_oof_apply(A, i64([0, 7]), A, A, 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
     "label 7 outside [0, 3)"),
    (lambda: pcf_posterior_apply(i64([1, 2, 3, 4])[::2], A, A, 3, 1.0, [0.2, 0.3, 0.5]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: pcf_posterior_oof_apply(A, A, A, i64([1, 2, 3, 4])[::2], 3, 1.0, [0.2, 0.3, 0.5]),
     TypeError, "The given array is not contiguous or is misaligned."),
    (lambda: pcf_posterior_apply(A.astype(np.int32), A, A, 3, 1.0, [0.2, 0.3, 0.5]), TypeError,
     "argument 'keys_fit': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: pcf_posterior_apply(A, A.astype(np.float64), A, 3, 1.0, [0.2, 0.3, 0.5]), TypeError,
     "argument 'y_fit': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: pcf_posterior_oof_apply(A, A, [0, 1], A, 3, 1.0, [0.2, 0.3, 0.5]), TypeError,
     "argument 'fold_ids': 'list' object is not an instance of 'ndarray'"),
    (lambda: pcf_posterior_apply(A, A, A.reshape(1, 2), 3, 1.0, [0.2, 0.3, 0.5]), TypeError,
     "argument 'keys_apply': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: pcf_posterior_apply(A, A, A, -1, 1.0, [0.3]), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda: pcf_posterior_apply(A, A, A, 3, "a", [0.2, 0.3, 0.5]), TypeError,
     "argument 'alpha': must be real number, not str"),
    (lambda: pcf_posterior_apply(A, A, A, 3, 1.0, "abc"), TypeError,
     "argument 'global_prior': a str cannot be converted into a list"),
    (lambda: pcf_posterior_oof_apply(A, A, A, A, 2, 1.0), TypeError,
     "pcf_posterior_oof_apply() missing 1 required positional argument: 'global_prior'"),
])
def test_posterior_errors(call, error, text):
    with pytest.raises(error) as err:
        call()
    assert type(err.value) is error
    assert str(err.value) == text


BAD_PRIOR = "; prior probabilities must be finite and non-negative"


@pytest.mark.parametrize("alpha, prior, text", [
    (-1.0, [0.5, 0.5], "alpha must be finite and non-negative (got -1.0)"),
    (math.nan, [0.5, 0.5], "alpha must be finite and non-negative (got nan)"),
    (-math.inf, [0.5, 0.5], "alpha must be finite and non-negative (got -inf)"),
    (math.inf, [0.5, 0.5], "alpha must be finite and non-negative (got inf)"),
    (1.0, [math.nan, 1.0], "global_prior entry 0 is nan" + BAD_PRIOR),
    (1.0, [0.5, math.inf], "global_prior entry 1 is inf" + BAD_PRIOR),
    (1.0, [1.5, -0.5], "global_prior entry 1 is -0.5" + BAD_PRIOR),
    (1.0, [0.5, 0.6], "global_prior sums to 1.1; prior probabilities must sum to 1"),
    (0.0, [0.3, 0.3], "global_prior sums to 0.6; prior probabilities must sum to 1"),
])
def test_bad_alpha_and_prior_are_refused_by_name(alpha, prior, text):
    # Both functions, before the labels (7 is outside [0, 2)) are counted.
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        pcf_posterior_apply(A, i64([0, 7]), A, 2, alpha, prior)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        pcf_posterior_oof_apply(A, i64([0, 7]), i64([0, 1]), A, 2, alpha, prior)


@pytest.mark.parametrize("prior", [[0.1, 0.2, 0.7], [0.1] * 10, [1 / 7] * 7, [0.25, 0.75 + 1e-9], [1.0, 0.0]])
def test_priors_within_rounding_of_one_are_used_as_given(prior):
    # 0.1 + 0.2 + 0.7 is 1.0000000000000002: no normalising changes a bit.
    k = len(prior)
    out = pcf_posterior_apply(i64([1]), i64([0]), i64([1, 2]), k, 2.0, prior)
    assert out[1, :k].tolist() == prior
    assert out[0, :k].tolist() == [(float(c == 0) + 2.0 * p) / 3.0 for c, p in enumerate(prior)]


def test_checks_run_in_order():
    # n_classes = 0 wins over an empty prior and mismatched lengths.
    with pytest.raises(ValueError, match="^n_classes must be positive$"):
        pcf_posterior_oof_apply(A, i64([1]), A, A, 0, 1.0, [])
    # The contiguity of keys_fit is checked before the lengths.
    with pytest.raises(TypeError, match="not contiguous"):
        pcf_posterior_apply(i64([1, 2, 3, 4])[::2], i64([0]), A, 2, 1.0, [0.5, 0.5])
    # Labels are checked before any fold work and before keys_apply is encoded.
    with pytest.raises(ValueError, match=r"^label 2 outside \[0, 2\)$"):
        pcf_posterior_oof_apply(A, i64([0, 2]), i64([-1, -1]), A, 2, 1.0, [0.5, 0.5])


def test_empty_strided_arrays_are_accepted():
    empty = i64([1, 2, 3, 4])[::2][:0]
    out = pcf_posterior_apply(empty, empty, i64([5]), 2, 1.0, [0.5, 0.5])
    assert out.tolist() == [[0.5, 0.5, 0.0, 0.0, 0.0]]


def test_huge_class_count_is_a_memory_error_not_a_crash():
    # rows x (K + 3) cannot be allocated; the call fails cleanly.
    k = 1_000_000
    prior = [1.0 / k] * k
    keys_apply = np.zeros(10**8, dtype=np.int64)  # never touched: the output allocation fails
    with pytest.raises(MemoryError):
        pcf_posterior_apply(i64([]), i64([]), keys_apply, k, 1.0, prior)
