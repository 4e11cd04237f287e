// The fixed sequence of optional passes that rewrites a finished
// single-output ensemble after the rounds (and the cut to the best round):
// leaf-split passes, refinement with weak-split pruning, the leaf-linear
// tuning, the soft-leaf bandwidth tuning and the categorical offset maps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/training_rows.hpp"
#include "boost/wide_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

struct PostFitInputs {
    const BinnedData& data;
    // The weighted labels, the margins the rounds started from and the
    // evaluation rows with theirs.
    TrainingRows rows;
    std::span<const double> raw_x;  // row-major, n_raw per row (may be empty)
    uint64_t n_raw = 0;
    std::span<const double> tree_shares = {};  // each tree's share of its round (1.0 past the end)
    WideRows wide = {};  // given when the bins hold derived columns
};

void run_post_fit_passes(KorvaneModel& model, const PostFitInputs& in);

}  // namespace korvane
