// The inputs every single-output grower receives. Each grower reads the
// subset it needs and never changes any of them; the lists are views of the
// caller's data and must outlive the grower call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"

namespace korvane {

// Growers reserve node arrays (and queues) for the tree they may grow, but
// never more than this many entries: a hint only, so a huge depth or leaf
// budget allocates nothing up front and the vectors grow as needed.
inline constexpr uint64_t NODE_RESERVE_CAP = 65536;

struct GrowParams {
    const BinnedData* data = nullptr;     // the quantised training matrix
    std::span<const double> grad;         // gradient per row id
    std::span<const double> hess;         // hessian per row id
    std::span<const uint32_t> rows;       // this tree's sample, in the order given
    double lambda = 1.0;                  // L2 term of leaf values and gains
    double l1_reg = 0.0;                  // L1 soft threshold of gradient sums
    bool poisson = false;                 // grad, hess are the Poisson loss's (node_value)
    double gamma = 0.0;                   // per-split gain cost
    double min_child_weight = 1.0;        // minimum hessian sum of a child
    double colsample_bylevel = 1.0;       // fraction of candidates each node scans
    double random_strength = 0.0;         // gain noise of the searches
    double cat_smooth = 0.0;              // categorical ordering smoothing
    double cat_lookup_smooth = 0.0;       // > 0 enables per-leaf categorical lookups
    uint64_t max_depth = 6;               // depth limit (root depth 0)
    std::span<const uint8_t> feature_mask;  // 1 = the feature may be split on
    uint64_t seed = 0;                    // this tree's seed
    std::span<const int8_t> monotone_constraints;  // +1, -1, 0 per feature
    double gain_penalty = 0.0;            // gain variance penalty
    bool extra_trees = false;             // random-threshold search
    double lookahead_alpha = 0.0;         // > 0 enables lookahead re-selection
    bool leaf_models = false;             // lookahead scores children by leaf lookups
    bool sparse_oblique = false;          // enables the oblique search
    bool interval_splits = false;         // allows interval candidates
    std::optional<uint64_t> root_feature; // forced single candidate of the root
    bool adaptive = false;                // path-pressure mode
    double leaf_var_shrink = 0.0;         // signal shrinkage of gains
    const JitCatPairConfig* jit_catpair = nullptr;  // absent = disabled
    std::optional<std::span<const uint32_t>> honest_rows;  // held-out arbitration rows
    std::optional<std::span<const double>> feature_gain_prior;  // per-feature selection weight
    double thermal = 0.0;                 // > 0: node-dependent noise replaces random_strength
    double thermal_n_exp = 0.5;           // row-count exponent of the thermal noise
    double thermal_depth_gamma = 1.0;     // depth factor of the thermal noise
};

}  // namespace korvane
