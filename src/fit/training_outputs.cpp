#include "fit/training_outputs.hpp"

#include <algorithm>
#include <cmath>

#include "boost/training_checks.hpp"
#include "features/predict_features.hpp"
#include "model/predict.hpp"
#include "predict/output_bound.hpp"

namespace korvane {

namespace {

// Largest |margin| the rounds started from; NaN when one is NaN.
double start_bound(const KorvaneModel& m, std::optional<std::span<const double>> start_margins) {
    double b = 0.0;
    auto take = [&](double v) { b = std::isnan(v) ? v : std::max(b, std::fabs(v)); };
    if (start_margins)
        for (double v : *start_margins) take(v);
    else if (m.task == "multiclass")
        for (double v : m.class_base_scores) take(v);
    else
        take(m.base_score);
    return b;
}

// Margins within this stay finite whatever the tree order; for "poisson"
// their exponential does too (it overflows past about 709.78).
double margin_limit(const KorvaneModel& m) { return m.task == "poisson" ? 700.0 : 1e300; }

}  // namespace

void check_training_outputs(const KorvaneModel& model, std::span<const double> raw_x, uint64_t n_rows,
                            uint64_t n_raw, std::optional<std::span<const double>> init_score,
                            std::optional<std::span<const double>> start_margins) {
    const EnsembleView view = ensemble_view(model);
    if (ensemble_margin_bound(view, start_bound(model, start_margins)) <= margin_limit(model)) return;
    // Without the rows there is nothing to walk (the entries always hand them in).
    if (n_rows == 0 || raw_x.size() < n_rows * n_raw) return;
    WidenedRows widened;
    PredictInput rows;
    rows.features = raw_x.first(n_rows * n_raw);
    rows.width = n_raw;
    if (has_derived_feature_tables(model)) {
        widened = build_predict_features(model, raw_x, n_rows, n_raw);
        rows.features = widened.values;
        rows.width = widened.width;
    }
    rows.input = raw_x.first(n_rows * n_raw);
    rows.input_width = n_raw;
    rows.n_rows = n_rows;
    const uint64_t per_row = model.task == "multiclass" ? model.n_classes : 1;
    if (init_score && init_score->size() == n_rows * per_row) rows.init_score = *init_score;
    if (const auto bad = first_non_finite_output(view, rows)) {
        const bool has_start = start_margins && start_margins->size() == n_rows * per_row;
        const StartMargins start{has_start ? *start_margins : std::span<const double>(), per_row, bad->row};
        throw RefusedSetting(non_finite_outputs(model, start, bad->n_trees, model.trees.size()));
    }
}

}  // namespace korvane
