// The prediction variants: the first n trees, several tree counts in one
// pass, shrunk deep nodes, a subset of trees, and the leaf each row reaches.
// Each takes predict's road (shared hold, x, trained check, width rule and
// widening, rows evaluated on the default pool without the interpreter lock)
// and returns a Python list built once the lock is held again.
#include <optional>
#include <span>
#include <string>
#include <type_traits>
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

using InitScore = std::optional<std::vector<double>>;

// The road from x to the returned list: x, its init_score (`init_score`
// reads it once x's row count is known), the trained check, the width rule
// and widening, the result size, then `evaluate`(view, rows) without the
// interpreter lock; the result becomes a list once the lock is back.
template <class InitScoreOf, class Evaluate>
PyObject* list_prediction(const char* method, const KorvaneModel& m, PyObject* x_arg, uint64_t per_row,
                          InitScoreOf&& init_score, Evaluate&& evaluate) {
    InputMatrix x(x_arg);
    InitScore init = init_score(x.rows());
    require_trained(m);
    PredictRows rows(method, m, std::move(x), std::move(init));
    result_size(method, rows.n_rows(), per_row);
    const EnsembleView view = ensemble_view(m);
    decltype(evaluate(view, rows.input())) out;
    {
        ReleaseGil unlocked;
        out = evaluate(view, rows.input());
    }
    if constexpr (std::is_same_v<decltype(out), std::vector<double>>)
        return to_float_list(out);
    else
        return to_int_list(std::span<const uint32_t>(out));
}

InitScore no_init_score(uint64_t) { return std::nullopt; }

}  // namespace

PyObject* model_predict_truncated(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    constexpr const char* kName = "predict_truncated";
    BoundArgs a = bind_fastcall(PREDICT_TRUNCATED_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    const uint64_t n_trees = convert_argument("n_trees", [&] { return to_u64(a[1]); });
    const uint64_t per_row = outputs_per_row(m);
    return list_prediction(
        kName, m, a[0], per_row,
        [&](uint64_t n_rows) { return init_score_argument(kName, a[2], saturating_mul(n_rows, per_row)); },
        [&](const EnsembleView& v, const PredictInput& in) { return predict_ensemble_truncated(v, in, n_trees); });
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
    // Every row reads its own starting margin, so the length must be n_rows.
    return list_prediction(
        kName, m, a[0], checkpoints.size(),
        [&](uint64_t n_rows) { return init_score_argument(kName, a[2], n_rows); },
        [&](const EnsembleView& v, const PredictInput& in) {
            return predict_ensemble_checkpoints(v, in, checkpoints);
        });
}

PyObject* model_predict_pruned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(PREDICT_PRUNED_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    const double tau = convert_argument("tau", [&] { return to_f64(a[1]); });
    return list_prediction("predict_pruned", m, a[0], outputs_per_row(m), no_init_score,
                           [&](const EnsembleView& v, const PredictInput& in) {
                               return predict_ensemble_pruned(v, in, tau);
                           });
}

PyObject* model_predict_with_tree_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    BoundArgs a = bind_fastcall(PREDICT_WITH_TREE_MASK_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    constexpr const char* kName = "predict_with_tree_mask";
    const std::vector<uint8_t> mask = convert_argument("mask", [&] { return to_byte_list(a[1]); });
    // A mask of another length would silently keep or skip the wrong trees;
    // the empty mask keeps every tree. Checked once the model is known trained.
    const auto check_mask = [&](uint64_t) -> InitScore {
        require_trained(m);
        if (!mask.empty() && mask.size() != m.trees.size())
            raise(PyExc_ValueError, std::string(kName) + ": mask length (" + std::to_string(mask.size()) +
                                        ") must equal number of trees (" + std::to_string(m.trees.size()) + ")");
        return std::nullopt;
    };
    return list_prediction(kName, m, a[0], outputs_per_row(m), check_mask,
                           [&](const EnsembleView& v, const PredictInput& in) {
                               return predict_ensemble_masked(v, in, mask);
                           });
}

PyObject* model_leaf_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(LEAF_INDICES_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();
    return list_prediction("leaf_indices", m, a[0], m.trees.size(), no_init_score,
                           [](const EnsembleView& v, const PredictInput& in) { return par_leaf_indices_rows(v, in); });
}

}  // namespace korvane::py
