// The per-tree column sample: a random share of the binned columns, drawn
// uniformly or against each column's recent usage, optionally restricted
// to one feature view per tree (shared columns plus the view's own).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"
#include "platform/rng.hpp"

namespace korvane {

struct ColumnSampling {
    double colsample_bytree = 1.0;
    double diversity_penalty = 0.0;     // > 0: columns used often are drawn less
    std::span<const double> usage;      // feature_usage_ema
    std::span<const uint32_t> view_groups;  // 0 = shared, 1..G = views
    uint64_t n_trees_per_round = 1;
};

// Views into the model: the model must outlive the record.
ColumnSampling column_sampling(const KorvaneModel& model);

// Mask of n columns: all when colsample_bytree >= 1 and no diversity
// penalty (no draws); else k = min(n, max(1, floor(c * n))) columns, by the
// largest Gumbel keys minus the scaled usage (one uniform draw per column)
// when the usage list has n entries and the penalty is positive, else the
// first k of the generator's shuffle of 0..n-1.
std::vector<uint8_t> sample_columns_weighted(const ColumnSampling& s, platform::Rng& rng, uint64_t n);

// The mask of the tree that takes view turn k: sample_columns_weighted, or
// with view groups for all n columns the sample of the shared columns plus
// view (k mod G) + 1, with at least one shared and one view column. A fit
// counts its turns over the trees that draw from the views, so that every
// view is reached whatever the length of a round.
std::vector<uint8_t> sample_features_at_view_turn(const ColumnSampling& s, platform::Rng& rng, uint64_t n,
                                                  uint64_t turn);

// The mask of tree t of round r in rounds that always hold all their trees:
// view turn max(1, trees per round) * r + t.
std::vector<uint8_t> sample_features_for_round(const ColumnSampling& s, platform::Rng& rng,
                                               uint64_t n, uint64_t round, uint64_t tree);

}  // namespace korvane
