#include "grow/node_searches.hpp"

#include <cmath>
#include <utility>

#include "grow/cat_pair_split.hpp"

namespace korvane {

void pair_and_oblique_searches(const NodeSearchInputs& in, SplitCandidate& winner) {
    if (in.jit_catpair != nullptr && in.jit_catpair->enabled && !winner.is_oblique_split) {
        SplitCandidate c = best_split_cat_pair(*in.data, in.grad, in.hess, in.rows, in.grad_sum,
                                               in.hess_sum, in.lambda, in.l1_reg, in.gamma,
                                               in.min_child_weight, in.cat_smooth, winner.gain,
                                               in.features, in.depth, *in.jit_catpair);
        if (c.gain > winner.gain) winner = std::move(c);
    }
    if (in.sparse_oblique && in.features.size() >= 2 && in.rows.size() >= OBLIQUE_MIN_NODE_ROWS) {
        SplitCandidate c = best_split_oblique(*in.data, in.grad, in.hess, in.rows, in.grad_sum,
                                              in.hess_sum, in.lambda, in.gamma, in.min_child_weight,
                                              in.features, in.monotone, in.histogram);
        if (std::isfinite(c.gain) && c.gain > winner.gain) winner = std::move(c);
    }
}

}  // namespace korvane
