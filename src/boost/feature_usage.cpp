/*
 * Replays the trees in model order to rebuild the usage from nothing, so earlier contents of
 * `usage` do not matter once the penalty is positive.
 */
#include "boost/feature_usage.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

void recompute_feature_usage_ema(std::span<const DecisionTree> trees, double diversity_penalty,
                                 double diversity_decay, uint64_t n, std::vector<double>& usage) {
    if (!(diversity_penalty > 0.0)) return;
    usage.assign(n, 0.0);
    const uint64_t t_count = trees.size();
    const double d = diversity_decay;
    std::vector<uint64_t> seen_in(n, UINT64_MAX);  // the last tree that counted each feature
    for (uint64_t t = 0; t < t_count; ++t) {
        // With d = 0.9 and three trees the weights are 0.081, 0.09 and 0.1.
        const double w = d > 1e-9 ? (1.0 - d) * std::pow(d, double(t_count - 1 - t))
                                  : (1.0 - d) * std::pow(d, double(t_count - 1));
        for (uint32_t f : trees[t].split_features) {
            // Leaves and score-split nodes carry sentinel features past n.
            if (f >= n || seen_in[f] == t) continue;
            // Storing the tree's index spares clearing the marks between trees.
            seen_in[f] = t;
            usage[f] += w;
        }
    }
}

}  // namespace korvane
