/*
 * Widens the training rows and, when their shape fits, the evaluation rows through
 * build_predict_features; view() then hands both out as spans over buffers that SoftTuningRows
 * owns, so the struct must outlive the view.
 */
#include "fit/soft_tuning_rows.hpp"

#include <cmath>

namespace korvane {

WideRows SoftTuningRows::view() const {
    if (train.width == 0) return {};
    return {std::span<const double>(train.values.data(), train.values.size()),
            std::span<const double>(eval.values.data(), eval.values.size()), train.width};
}

SoftTuningRows soft_tuning_rows(const KorvaneModel& m, std::span<const double> raw_x, uint64_t n_rows,
                                uint64_t n_raw, const EvalSet* eval) {
    SoftTuningRows out;
    const bool tunes = m.soft_leaf_bandwidth != 0.0 && !std::isnan(m.soft_leaf_bandwidth) &&
                       (m.task == "regression" || m.task == "binary");
    if (!tunes || !has_derived_feature_tables(m) || n_rows == 0 || n_raw == 0 || raw_x.size() < n_rows * n_raw)
        return out;
    out.train = build_predict_features(m, raw_x.first(n_rows * n_raw), n_rows, n_raw);
    // An evaluation set whose raw rows do not fill n_raw columns is left out, while the training
    // rows stay widened.
    if (eval && eval->n_rows > 0 && eval->raw_x.size() == eval->n_rows * n_raw)
        out.eval = build_predict_features(m, eval->raw_x, eval->n_rows, n_raw);
    return out;
}

}  // namespace korvane
