// The prediction variants: the first n trees, several tree counts in one
// pass, shrunk deep nodes, a subset of trees, and the leaf each row reaches.
// Each takes predict's road (shared hold, x, trained check, width rule and
// widening, rows evaluated on the default pool without the interpreter lock)
// and returns a Python list built once the lock is held again.
#include <optional>
#include <span>
#include <vector>

#include "model/predict.hpp"
#include "module/arrays.hpp"
#include "module/fit_pool.hpp"
#include "module/gil.hpp"
#include "module/lists.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"
#include "module/predict_call.hpp"

namespace korvane::py {

namespace {

// Runs the engine call `evaluate`(view, rows) without the interpreter lock.
template <class Evaluate>
auto evaluate_unlocked(const KorvaneModel& m, const PredictRows& rows, Evaluate&& evaluate) {
    const EnsembleView view = ensemble_view(m);
    ReleaseGil unlocked;
    return evaluate(view, rows.input());
}

}  // namespace

PyObject* model_predict_truncated(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    constexpr const char* kName = "predict_truncated";
    BoundArgs a = bind_fastcall(PREDICT_TRUNCATED_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    const uint64_t n_trees = convert_argument("n_trees", [&] { return to_u64(a[1]); });

    OwnedMatrix x = copy_f64_matrix(a[0]);
    const uint64_t per_row = outputs_per_row(m);
    std::optional<std::vector<double>> init_score =
        init_score_argument(kName, a[2], saturating_mul(x.rows, per_row));
    require_trained(m);
    PredictRows rows(kName, m, std::move(x), std::move(init_score));
    result_size(kName, rows.n_rows(), per_row);
    std::vector<double> out = evaluate_unlocked(m, rows, [&](const EnsembleView& v, const PredictInput& in) {
        return predict_ensemble_truncated(v, in, n_trees);
    });
    return to_float_list(out);
}

PyObject* model_predict_checkpoints(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    constexpr const char* kName = "predict_checkpoints";
    BoundArgs a = bind_fastcall(PREDICT_CHECKPOINTS_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    const std::vector<uint64_t> checkpoints =
        convert_argument("checkpoints", [&] { return to_u64_list(a[1]); });
    // The margins of one class pass are not snapshots of a multiclass model.
    if (m.task == "multiclass")
        raise(PyExc_ValueError, "predict_checkpoints: multiclass not supported (use predict_truncated)");
    if (checkpoints.empty()) return to_float_list({});

    OwnedMatrix x = copy_f64_matrix(a[0]);
    // Every row reads its own starting margin, so the length must be n_rows.
    std::optional<std::vector<double>> init_score = init_score_argument(kName, a[2], x.rows);
    require_trained(m);
    PredictRows rows(kName, m, std::move(x), std::move(init_score));
    result_size(kName, checkpoints.size(), rows.n_rows());
    std::vector<double> out = evaluate_unlocked(m, rows, [&](const EnsembleView& v, const PredictInput& in) {
        return predict_ensemble_checkpoints(v, in, checkpoints);
    });
    return to_float_list(out);
}

PyObject* model_predict_pruned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* kName = "predict_pruned";
    BoundArgs a = bind_fastcall(PREDICT_PRUNED_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    const double tau = convert_argument("tau", [&] { return to_f64(a[1]); });

    OwnedMatrix x = copy_f64_matrix(a[0]);
    require_trained(m);
    PredictRows rows(kName, m, std::move(x), std::nullopt);
    result_size(kName, rows.n_rows(), outputs_per_row(m));
    std::vector<double> out = evaluate_unlocked(m, rows, [&](const EnsembleView& v, const PredictInput& in) {
        return predict_ensemble_pruned(v, in, tau);
    });
    return to_float_list(out);
}

PyObject* model_predict_with_tree_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    constexpr const char* kName = "predict_with_tree_mask";
    BoundArgs a = bind_fastcall(PREDICT_WITH_TREE_MASK_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    const std::vector<uint8_t> mask = convert_argument("mask", [&] { return to_byte_list(a[1]); });

    OwnedMatrix x = copy_f64_matrix(a[0]);
    require_trained(m);
    PredictRows rows(kName, m, std::move(x), std::nullopt);
    result_size(kName, rows.n_rows(), outputs_per_row(m));
    std::vector<double> out = evaluate_unlocked(m, rows, [&](const EnsembleView& v, const PredictInput& in) {
        return predict_ensemble_masked(v, in, mask);
    });
    return to_float_list(out);
}

PyObject* model_leaf_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* kName = "leaf_indices";
    BoundArgs a = bind_fastcall(LEAF_INDICES_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();

    OwnedMatrix x = copy_f64_matrix(a[0]);
    require_trained(m);
    PredictRows rows(kName, m, std::move(x), std::nullopt);
    result_size(kName, rows.n_rows(), m.trees.size());
    std::vector<uint32_t> out = evaluate_unlocked(
        m, rows, [](const EnsembleView& v, const PredictInput& in) { return leaf_indices_rows(v, in); });
    return to_int_list(std::span<const uint32_t>(out));
}

}  // namespace korvane::py
