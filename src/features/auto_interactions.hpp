// The automatic interaction phase of a fit: product columns x_a * x_b of
// numeric feature pairs and hashed columns of categorical feature pairs,
// appended to the training bins directly after the raw columns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Rounds of the preliminary run: min(n_rounds, 15 below 5,000 rows, else 6).
uint64_t preliminary_round_count(uint64_t n_rounds, uint64_t n_rows);

// Appends one categorical column of hash values (NaN = missing): its levels
// are the sorted distinct values ([0.0] when none is present). Returns the
// levels.
std::vector<double> append_hash_column(BinnedData& data, std::span<const double> values);

// Empties the interaction lists (and `feature_usage_ema`), then, with
// `auto_interactions` or `auto_cat_interactions`, picks the pairs from a
// short boosting run on `binned` (which holds exactly the raw columns) and
// the correlation screen, appends their columns to `binned` and stores the
// pairs with their column edges in the model. x is row-major n_rows x
// n_features, y holds n_rows targets; the run and the screen weigh each row
// by `weights` (one per row, or empty), so a row of weight 0 picks no pair.
void add_auto_interaction_features(KorvaneModel& model, BinnedData& binned, std::span<const double> x,
                                   std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                                   uint64_t n_rounds, std::span<const double> weights = {});

}  // namespace korvane
