// The leave-one-block-out encoder of ordered target statistics: per pass
// the rows are shuffled and cut into (at most) five blocks, and each row
// gets the smoothed target mean of its key over the rows outside its own
// block, so that its own target never enters its value. The maps over all
// rows serve the rows that were not trained on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/rng.hpp"
#include "predict/category_maps.hpp"

namespace korvane {

// The smoothed mean of a key seen `count` times (the rows' weight) with
// target sum `sum`: (prior * smooth + sum) / (smooth + count), prior_weight
// = prior * smooth.
inline double ctr_smoothed_mean(double prior_weight, double sum, double count, double smooth) {
    return (prior_weight + sum) / (smooth + count);
}

struct OrderedCtrEncoding {
    std::vector<double> values;      // per row: out-of-block smoothed mean, averaged over the passes
    std::vector<double> log_counts;  // per row: ln(1 + out-of-block rows with its key), averaged
    CategoryMap value_map;           // per key: (prior * smooth + sum) / (smooth + count), all rows
    CategoryMap count_map;           // per key: ln(1 + count), all rows
};

// Encodes the first n_rows keys with their targets (both hold at least
// n_rows entries; n_rows >= 1) over `passes` >= 1 shuffles drawn from
// `rng`; nothing is drawn for one row. smooth must be positive. With
// `weights` (one per row) a key's count and sum are its rows' weight and
// weighted targets, so a row of weight 0 moves no value.
OrderedCtrEncoding ordered_ctr_encode(std::span<const int64_t> keys, std::span<const double> targets,
                                      uint64_t n_rows, uint64_t passes, platform::Rng& rng, double prior,
                                      double smooth, std::span<const double> weights = {});

}  // namespace korvane
