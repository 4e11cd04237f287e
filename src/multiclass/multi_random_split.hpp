// The randomised split search of the multi-output depth-wise grower: per
// feature a few thresholds (or prefix cuts of the categories ordered along
// the node's class direction) chosen by hashing the tree seed, the node and
// the feature's position, each scored by the summed per-class Newton gain.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "multiclass/multi_feature_split.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// One node of the random search: its rows, class sums (K each), depth and id.
struct RandomSplitNode {
    std::span<const uint32_t> rows;
    std::span<const double> grad, hess;
    uint64_t depth = 0;
    uint64_t node = 0;
};

// The best random candidate over `features` (in list order; position i of
// a feature enters its hashes), or the empty candidate with gain -inf.
// Reads lambda, gamma, min_child_weight (already floored by the caller) and
// cat_smooth of `settings`; hist.grad and hist.hess (K * B, class-major) and
// hist.miss_* (K) are scratch. Ties keep the earlier candidate.
// Internal faults (std::logic_error): a bin at or past its feature's count,
// a feature's bins beyond the scratch stride.
SplitCandidate random_split_multi(const BinnedData& data, const ClassGradients& grads,
                                  const MultiSplitSettings& settings, const RandomSplitNode& node,
                                  std::span<const uint64_t> features, const MultiHistograms& hist,
                                  uint64_t seed);

}  // namespace korvane
