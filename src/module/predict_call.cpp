/*
 * Checks a prediction call's inputs and assembles the rows and starting scores that the evaluators
 * read. Callers first use outputs_per_row to size init_score, then require_trained, and only then
 * construct PredictRows, which dereferences the model's binned data without testing it.
 * result_size follows, to refuse an impossible result before evaluation starts. Failures are
 * raised as Python exceptions, so the interpreter lock must be held.
 */
#include "module/predict_call.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "features/predict_features.hpp"
#include "module/fit_pool.hpp"
#include "module/py_error.hpp"

namespace korvane::py {

// The floor of 1 keeps a multiclass model with n_classes 0 from having an expected size of zero
// values.
uint64_t outputs_per_row(const KorvaneModel& model) {
    return model.task == "multiclass" ? std::max<uint64_t>(model.n_classes, 1) : 1;
}

std::optional<std::vector<double>> init_score_argument(std::string_view method, PyObject* obj,
                                                       std::optional<uint64_t> expected) {
    const std::string what = std::string(method) + ": init_score";
    std::optional<std::vector<double>> out = optional_f64_vector(obj, what);
    // Skipped when no scores were given or when the caller passes no expected length.
    if (out && expected) check_length(what, out->size(), *expected, "expected length");
    return out;
}

void require_trained(const KorvaneModel& model) {
    if (!model.binned) raise(PyExc_RuntimeError, "Model not trained yet. Call fit() first.");
}

uint64_t result_size(std::string_view method, uint64_t a, uint64_t b) {
    // A list or array indexes with Py_ssize_t and stores 8 bytes per value.
    constexpr uint64_t kMaxValues = uint64_t(PY_SSIZE_T_MAX) / sizeof(double);
    // With a 64-bit Py_ssize_t the limit is 2^60 - 1 values: 2^40 x 2^20 is just over it, while
    // 2^40 x 2^30 already overflows the multiplication.
    uint64_t n = 0;
    if (__builtin_mul_overflow(a, b, &n) || n > kMaxValues)
        raise(PyExc_MemoryError, std::string(method) + ": a result of " + std::to_string(a) + " x " +
                                     std::to_string(b) + " values cannot be allocated");
    return n;
}

PredictRows::PredictRows(std::string_view method, const KorvaneModel& model, InputMatrix&& x,
                         std::optional<std::vector<double>>&& init_score)
    : x_(std::move(x)) {
    const std::string name(method);
    // The training rows were x widened by the derived columns; x must have
    // the width they started from, checked before any derived column reads it.
    const uint64_t trained = model.binned->n_raw_features, derived = derived_column_count(model);
    // Guards the unsigned subtraction below, which would wrap to a huge width. With 12 training
    // columns and 4 derived ones, x must have 8.
    if (derived > trained)
        raise(PyExc_ValueError, name + ": the model's " + std::to_string(derived) +
                                    " derived columns exceed its " + std::to_string(trained) + " training columns");
    // Built ahead because three checks below raise the same text.
    const std::string width_error = name + ": x has " + std::to_string(x_.cols()) +
                                    " columns, the model was trained on " + std::to_string(trained - derived);
    if (x_.cols() != trained - derived) raise(PyExc_ValueError, width_error);
    // Without scores the member stays empty, and input_ receives that empty vector's contents.
    if (init_score) init_score_ = std::move(*init_score);
    // Default for a model without derived tables; replaced below once the rows are widened.
    input_.features = x_.values();
    input_.width = x_.cols();
    if (has_derived_feature_tables(model)) {
        try {
            widened_ = build_predict_features(model, x_.values(), x_.rows(), x_.cols());
        } catch (const std::invalid_argument&) {
            // A table names a column x does not have.
            raise(PyExc_ValueError, width_error);
        }
        // Confirms that widening gave the full training width, 12 in the example above, since
        // evaluators index by training column.
        if (widened_.width != trained) raise(PyExc_ValueError, width_error);
        input_.features = widened_.values;
        input_.width = widened_.width;
    }
    // The unwidened x is passed on as well, next to the feature rows. init_score is read from the
    // member because the parameter has been moved from.
    input_.input = x_.values();
    input_.input_width = x_.cols();
    input_.n_rows = x_.rows();
    input_.init_score = init_score_;
}

}  // namespace korvane::py
