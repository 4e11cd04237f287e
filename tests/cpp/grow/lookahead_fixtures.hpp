// A node for the lookahead tests and its context with the defaults they
// share: min_child_weight 1, the node as the root, max_depth 4.
#pragma once

#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/lookahead.hpp"
#include "grow/node_steps.hpp"

namespace korvane::testing {

struct LookaheadNode {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> candidates;
    std::vector<int8_t> monotone;
};

inline LookaheadContext lookahead_node_context(const LookaheadNode& c, double alpha) {
    LookaheadContext x;
    x.data = &c.data;
    x.grad = c.grad;
    x.hess = c.hess;
    x.rows = c.rows;
    for (uint32_t r : c.rows) {
        x.grad_sum += c.grad[r];
        x.hess_sum += c.hess[r];
    }
    x.min_child_weight = 1.0;
    x.max_bins = largest_slot_count(c.data);
    x.candidates = c.candidates;
    x.monotone = c.monotone;
    x.root_hess_sum = x.hess_sum;
    x.max_depth = 4;
    x.alpha = alpha;
    return x;
}

}  // namespace korvane::testing
