// The searches that may replace a node's base winner in the depth-wise and
// leaf-wise growers, in their fixed order: the categorical-pair search, then
// the oblique search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "grow/jit_catpair_config.hpp"
#include "split/oblique_split.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

struct NodeSearchInputs {
    const BinnedData* data = nullptr;
    std::span<const double> grad, hess;
    std::span<const uint32_t> rows;        // the node's rows
    double grad_sum = 0.0, hess_sum = 0.0; // G, H of the node
    double lambda = 1.0, l1_reg = 0.0, gamma = 0.0, min_child_weight = 1e-10, cat_smooth = 0.0;
    std::span<const uint64_t> features;    // the node's candidates
    std::span<const int8_t> monotone;
    uint64_t depth = 0;
    const JitCatPairConfig* jit_catpair = nullptr;  // absent = disabled
    bool sparse_oblique = false;
    std::optional<ObliqueHistogramSource> histogram;  // the oblique screening source
};

// The inputs of one node of a grower with settings `p` (no histogram).
NodeSearchInputs node_search_inputs(const GrowParams& p, std::span<const uint32_t> rows, double G,
                                    double H, double min_child_weight,
                                    std::span<const uint64_t> features, uint64_t depth);

// Nodes below this many rows never get an oblique split.
inline constexpr uint64_t OBLIQUE_MIN_NODE_ROWS = 16;

// The categorical-pair candidate replaces `winner` on a strictly greater
// gain (only when the winner is not oblique); then the oblique candidate
// replaces it on a finite, strictly greater gain (at least 2 features and
// OBLIQUE_MIN_NODE_ROWS rows).
void pair_and_oblique_searches(const NodeSearchInputs& in, SplitCandidate& winner);

}  // namespace korvane
