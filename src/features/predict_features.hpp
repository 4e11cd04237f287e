// The prediction-time feature transform: raw rows widened by the derived
// columns that training appended, in training column order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"

namespace korvane {

struct WidenedRows {
    std::vector<double> values;  // row-major, n_rows x width
    uint64_t width = 0;
};

// Whether the model appended derived columns in training: interaction
// products or hashes, ordered target statistics, fold evidence or its
// residual tables.
bool has_derived_feature_tables(const KorvaneModel& model);

// How many derived columns build_predict_features appends to each row; the
// training rows were this much wider than x.
uint64_t derived_column_count(const KorvaneModel& model);

// The prediction rows for the row-major x (n_rows x c): each row's c raw
// values followed by the numeric interaction products, the categorical
// interaction hashes, then the ordered-statistic, fold-evidence and
// residual columns. A copy of x when the model has no derived column.
// A single, pair or tuple naming a column at or past c is refused with
// std::invalid_argument before any row is read.
WidenedRows build_predict_features(const KorvaneModel& model, std::span<const double> x,
                                   uint64_t n_rows, uint64_t c);

}  // namespace korvane
