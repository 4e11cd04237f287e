// The fixed sequence of optional passes that rewrites a finished
// single-output ensemble after the rounds (and the cut to the best round):
// leaf-split passes, refinement with weak-split pruning, the leaf-linear
// tuning, the soft-leaf bandwidth tuning and the categorical offset maps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

struct PostFitInputs {
    const BinnedData& data;
    std::span<const double> y;                          // n_rows targets
    uint64_t n_rows = 0;
    std::span<const double> raw_x;                      // row-major, n_raw per row (may be empty)
    uint64_t n_raw = 0;
    std::optional<std::span<const double>> sample_weight;
    const EvalSet* eval = nullptr;
    std::optional<std::span<const double>> eval_init_score;
    std::optional<std::span<const double>> start_scores;  // the loop's starting training scores
    std::span<const double> tree_shares = {};  // each tree's share of its round (1.0 past the end)
};

void run_post_fit_passes(KorvaneModel& model, const PostFitInputs& in);

}  // namespace korvane
