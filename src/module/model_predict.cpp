// KorvaneModel.predict: the ensemble's output for new raw rows.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/predict.hpp"
#include "module/arrays.hpp"
#include "module/fit_pool.hpp"
#include "module/gil.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"
#include "predict/predict_rows.hpp"

namespace korvane::py {

namespace {

bool has_derived_feature_tables(const KorvaneModel& m) {
    return !m.numeric_interaction_pairs.empty() || !m.categorical_interaction_pairs.empty() ||
           !m.ordered_ctr_features.empty() || !m.ordered_ctr_pair_features.empty() ||
           !m.ordered_ctr_triple_features.empty() || !m.cfe_tuples.empty() || !m.cfe_resid_tables.empty();
}

}  // namespace

PyObject* model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(PREDICT_SIGNATURE, args, nargs, kwnames);
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();

    OwnedMatrix x = copy_f64_matrix(a[0]);
    std::optional<std::vector<double>> init_score = optional_f64_vector(a[1], "predict: init_score");
    if (init_score) {
        uint64_t expected = x.rows;
        if (m.task == "multiclass") expected = saturating_mul(x.rows, std::max<uint64_t>(m.n_classes, 1));
        check_length("predict: init_score", init_score->size(), expected, "expected length");
    }
    if (!m.binned) raise(PyExc_RuntimeError, "Model not trained yet. Call fit() first.");
    if (has_derived_feature_tables(m))
        raise(PyExc_ValueError, "predict: the feature transform of derived-feature tables is not built yet");
    // Every evaluator indexes the row by training column, so a row of
    // another width is refused before any row is read.
    if (x.cols != m.binned->n_raw_features)
        raise(PyExc_ValueError, "predict: x has " + std::to_string(x.cols) + " columns, the model was trained on " +
                                    std::to_string(m.binned->n_raw_features));

    // Without derived-feature tables the model's feature rows are x itself.
    PredictInput rows;
    rows.features = x.values;
    rows.width = x.cols;
    rows.input = x.values;
    rows.input_width = x.cols;
    rows.n_rows = x.rows;
    if (init_score) rows.init_score = *init_score;
    const EnsembleView view = ensemble_view(m);
    std::vector<double> out;
    {
        ReleaseGil unlocked;
        out = predict_ensemble(view, rows);
    }
    return to_numpy(std::move(out));
}

}  // namespace korvane::py
