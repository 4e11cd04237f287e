// The categorical statistics as the fit pipeline and the prediction
// transform call them: ordered target statistics and categorical fold
// evidence (features/fold_evidence.hpp). Only the "off" behaviour of the
// ordered statistics exists so far: a fit clears the fitted tables and adds
// no column, and rows of a model without tables get no column. A
// switched-on fit and a model holding tables are refused with
// std::logic_error naming the statistic (the training methods refuse the
// setting before they get here).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "features/fold_evidence.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Clears the ordered-statistic tables; their training columns (none while
// `ordered_ctr` is off).
DerivedColumns fit_ordered_ctr(KorvaneModel& model, std::span<const double> x,
                               std::span<const double> y, uint64_t n_rows, uint64_t n_features);

// Columns for new row-major rows (n_rows x c), in training order; empty
// when the model holds no such tables.
DerivedColumns apply_ordered_ctr(const KorvaneModel& model, std::span<const double> x,
                                 uint64_t n_rows, uint64_t c);

}  // namespace korvane
