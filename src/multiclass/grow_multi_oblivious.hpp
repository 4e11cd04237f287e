// The multi-output oblivious grower: one complete tree in which every node
// of a level carries the same split, chosen on all K classes' gradients at
// once, so that one structure serves every class. Node k's children are
// 2k + 1 and 2k + 2; a node's value is the provisional class-0 Newton step.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"
#include "multiclass/multi_oblivious_level.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// The settings of one multi-output oblivious tree.
struct MultiObliviousSettings {
    double lambda = 1.0;
    double gamma = 0.0;
    double min_child_weight = 1.0;  // floored at 1e-10 (NaN gives 1e-10)
    double gain_penalty = 0.0;
    uint64_t max_depth = 6;         // split levels
    bool extra_trees = false;       // one hashed threshold per numeric feature and level
    uint64_t seed = 0;
    bool full_hessian = false;      // a request: honoured when K > 2 and probs cover the rows
};

// Grows one tree on `rows` (each below data.n_rows) from class-major
// gradients and hessians (K * n_rows) and row-major probabilities (read in
// full-Hessian mode only). `feature_mask` needs one byte per feature. The
// data's split_pessimism, cat_audit_strength and signal_gate apply. Serial;
// uses only its own seed. Internal faults (std::logic_error) for short
// arrays or rows outside the data; std::bad_alloc for a tree too large.
DecisionTree build_multi_output_tree_oblivious(const BinnedData& data, std::span<const double> grad,
                                               std::span<const double> hess,
                                               std::span<const double> probs, uint64_t n_classes,
                                               std::span<const uint32_t> rows,
                                               std::span<const uint8_t> feature_mask,
                                               const MultiObliviousSettings& settings,
                                               const JitCatPairConfig& jit_catpair);

// The level gain of a ready-made candidate: over the level's nodes with
// rows, each node's rows routed by split_goes_left and scored by
// multi_level_node_gain without the count shrinks.
double score_candidate_on_level(const ObliviousLevelContext& ctx, const SplitCandidate& candidate,
                                std::span<const double> grad, std::span<const double> probs);

}  // namespace korvane
