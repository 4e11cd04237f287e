// Binding of the posterior-encoding module functions.
#include "module/pcf_functions.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encode/hash_keys.hpp"
#include "encode/posterior.hpp"
#include "module/args.hpp"
#include "module/arrays.hpp"
#include "module/entry.hpp"

namespace korvane::py {

namespace {

using korvane::HashKeysResult;
using korvane::PcfEncoded;

// The bodies read bound[i] by position in this name list, so a reordered or inserted name needs
// the same change in the body.
const Signature HASH_KEYS_SIGNATURE{"pcf_hash_keys()", {"x", "cols", "hash_bins"}, 3};
const Signature POSTERIOR_APPLY_SIGNATURE{
    "pcf_posterior_apply()",
    {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"},
    6};
// fold_ids sits at index 2, so keys_apply and the names after it are one place later than in
// POSTERIOR_APPLY_SIGNATURE.
const Signature POSTERIOR_OOF_APPLY_SIGNATURE{
    "pcf_posterior_oof_apply()",
    {"keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"},
    7};

[[noreturn]] void value_error(const std::string& text) { raise(PyExc_ValueError, text); }

// Passes on pointer, shape and strides without copying values, so the memory behind v must stay
// valid while the engine reads the result.
korvane::StridedMatrixF64 engine_view(const MatrixView<double>& v) {
    return {v.data, v.rows, v.cols, v.row_stride, v.col_stride};
}

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs bound = bind_fastcall(HASH_KEYS_SIGNATURE, args, nargs, kwnames);
    // The view is discarded; the call is made so that a bad x is reported before a bad cols or
    // hash_bins.
    convert_argument("x", [&] { return view_f64_matrix(bound[0]); });
    std::vector<uint64_t> cols = convert_argument("cols", [&] { return to_u64_list(bound[1]); });
    int64_t hash_bins = convert_argument("hash_bins", [&] { return to_i64(bound[2]); });
    // Taken again after the conversions above, which may have run Python code.
    MatrixView<double> x = view_f64_matrix(bound[0]);
    // The engine runs with the interpreter lock still held, unlike in model_predict.
    HashKeysResult result = korvane::pcf_hash_keys(engine_view(x), cols, hash_bins);
    // The engine reports a refusal through the optional error field; keys is used only when that
    // field is empty.
    if (result.error) value_error(*result.error);
    return to_numpy(std::move(result.keys));
}

// A 2-D float64 array of shape (rows, width) owning `values`; a count that
// does not match the shape is a RuntimeError prefixed with `context`.
PyObject* pcf_output_array(std::size_t rows, std::size_t width, std::vector<double>&& values,
                           const char* context) {
    // Example: 4 rows of width 5 need 20 values, so 19 give OutOfBounds and 21 give
    // IncompatibleShape.
    std::size_t expected = 0;
    const char* failure = nullptr;
    // Counting zero rows as one makes an excessive width fail even when the array would be empty.
    // This test must stay first, since the later branches compute rows * width unchecked.
    if (__builtin_mul_overflow(std::max<std::size_t>(rows, 1), width, &expected) ||
        expected > std::size_t(INT64_MAX))
        failure = "ShapeError/Overflow: arithmetic overflow";
    else if (values.size() < rows * width)
        failure = "ShapeError/OutOfBounds: out of bounds indexing";
    else if (values.size() > rows * width)
        failure = "ShapeError/IncompatibleShape: incompatible shapes";
    if (failure) raise(PyExc_RuntimeError, std::string(context) + ": " + failure);
    return to_numpy_matrix(std::move(values), rows, width);
}

// The checks shared by both posterior functions, in their order.
void check_classes(uint64_t n_classes, const std::vector<double>& prior) {
    // Needs its own test: with zero classes an empty prior would satisfy the length comparison
    // below.
    if (n_classes == 0) value_error(korvane::PCF_N_CLASSES_ZERO);
    // Also bounds n_classes by the length of a list that really exists in memory, so n_classes + 3
    // in the callers cannot wrap around.
    if (prior.size() != n_classes) value_error(korvane::PCF_PRIOR_LENGTH);
}

// Arguments are converted in signature order, then the class checks run, then contiguity and
// lengths, and the engine comes last. With several bad arguments this order decides which error
// the caller sees.
PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    BoundArgs bound = bind_fastcall(POSTERIOR_APPLY_SIGNATURE, args, nargs, kwnames);
    I64Vector keys_fit = convert_argument("keys_fit", [&] { return as_i64_vector(bound[0]); });
    I64Vector y_fit = convert_argument("y_fit", [&] { return as_i64_vector(bound[1]); });
    I64Vector keys_apply = convert_argument("keys_apply", [&] { return as_i64_vector(bound[2]); });
    uint64_t n_classes = convert_argument("n_classes", [&] { return to_u64(bound[3]); });
    double alpha = convert_argument("alpha", [&] { return to_f64(bound[4]); });
    std::vector<double> prior = convert_argument("global_prior", [&] { return to_f64_list(bound[5]); });

    check_classes(n_classes, prior);
    // A span owns nothing, so the I64Vector locals stay in scope until the engine has returned.
    std::span<const int64_t> fit = require_contiguous(keys_fit);
    std::span<const int64_t> labels = require_contiguous(y_fit);
    // Stands before the contiguity check of keys_apply, so a length mismatch is reported first.
    // keys_apply may have a different length from the fit arrays.
    if (keys_fit.size != y_fit.size) value_error(korvane::PCF_APPLY_LENGTHS);
    std::span<const int64_t> apply = require_contiguous(keys_apply);

    PcfEncoded encoded = korvane::pcf_posterior_apply(fit, labels, apply, n_classes, alpha, prior);
    if (encoded.error) value_error(*encoded.error);
    // One row per entry of keys_apply: 4 keys and 2 classes give a 4 x 5 array, for which the
    // engine must have returned 20 values.
    return pcf_output_array(apply.size(), n_classes + 3, std::move(encoded.apply),
                            "pcf output array");
}

// Works like pcf_posterior_apply with a fold id for each fit row, and returns a pair of arrays:
// one row per fit key, then one row per apply key.
PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    BoundArgs bound = bind_fastcall(POSTERIOR_OOF_APPLY_SIGNATURE, args, nargs, kwnames);
    I64Vector keys_fit = convert_argument("keys_fit", [&] { return as_i64_vector(bound[0]); });
    I64Vector y_fit = convert_argument("y_fit", [&] { return as_i64_vector(bound[1]); });
    I64Vector fold_ids = convert_argument("fold_ids", [&] { return as_i64_vector(bound[2]); });
    I64Vector keys_apply = convert_argument("keys_apply", [&] { return as_i64_vector(bound[3]); });
    uint64_t n_classes = convert_argument("n_classes", [&] { return to_u64(bound[4]); });
    double alpha = convert_argument("alpha", [&] { return to_f64(bound[5]); });
    std::vector<double> prior = convert_argument("global_prior", [&] { return to_f64_list(bound[6]); });

    check_classes(n_classes, prior);
    std::span<const int64_t> fit = require_contiguous(keys_fit);
    std::span<const int64_t> labels = require_contiguous(y_fit);
    std::span<const int64_t> folds = require_contiguous(fold_ids);
    std::span<const int64_t> apply = require_contiguous(keys_apply);
    // Here the four arrays pass the contiguity check before lengths are compared, unlike in
    // pcf_posterior_apply. The three fit arrays must agree in length; keys_apply is free.
    if (keys_fit.size != y_fit.size || keys_fit.size != fold_ids.size)
        value_error(korvane::PCF_OOF_LENGTHS);

    PcfEncoded encoded =
        korvane::pcf_posterior_oof(fit, labels, folds, apply, n_classes, alpha, prior);
    if (encoded.error) value_error(*encoded.error);
    // Held by a Ref so that the first array is released if building the second one throws.
    Ref oof(pcf_output_array(fit.size(), n_classes + 3, std::move(encoded.oof),
                             "pcf oof output array"));
    Ref applied(pcf_output_array(apply.size(), n_classes + 3, std::move(encoded.apply),
                                 "pcf apply output array"));
    // PyTuple_Pack takes its own references, so the two Refs still release theirs on return and
    // the tuple is left as the owner.
    return check(PyTuple_Pack(2, oof.get(), applied.get()));
}

// PyMethodDef stores a two-argument function pointer, while a fastcall entry with keywords takes
// four. The step through void (*)() avoids the compiler's function-cast warning. CPython picks the
// real signature from the flags, so METH_FASTCALL | METH_KEYWORDS must accompany this cast.
template <FastcallBody Body>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Body>));
}

}  // namespace

// CPython takes the docstring text up to the "--" line as __text_signature__, so it must begin
// with the function's name. Keep its parameters equal to those of HASH_KEYS_SIGNATURE, which does
// the actual binding.
PyMethodDef PCF_HASH_KEYS_DEF = {"pcf_hash_keys", as_cfunction<pcf_hash_keys>(),
                                 METH_FASTCALL | METH_KEYWORDS,
                                 "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"};
PyMethodDef PCF_POSTERIOR_APPLY_DEF = {
    "pcf_posterior_apply", as_cfunction<pcf_posterior_apply>(), METH_FASTCALL | METH_KEYWORDS,
    "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"};
// Not const and with external linkage, because module_exec passes its address to register_function
// as a PyMethodDef*.
PyMethodDef PCF_POSTERIOR_OOF_APPLY_DEF = {
    "pcf_posterior_oof_apply", as_cfunction<pcf_posterior_oof_apply>(),
    METH_FASTCALL | METH_KEYWORDS,
    "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, "
    "global_prior)\n--\n\n"};

}  // namespace korvane::py
