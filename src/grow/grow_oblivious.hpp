// The oblivious grower: complete symmetric trees in which every node of a
// level is split by one rule (a feature and a threshold bin, or a category
// set), chosen to maximise the sum of the nodes' gains. It reads the bin
// matrix directly, level by level, and may make each level beat a
// permutation test of the gradients (the data's signal_gate).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

class SumBuffers;
struct GrowProfile;

// The best rule of one feature, or of a whole level.
struct LevelSplit {
    double gain = 0.0;  // sum over the level's nodes; -inf for a one-bin feature
    uint64_t feature = 0;
    uint64_t bin = 0;   // numeric: bins <= bin go left
    bool missing_goes_left = true;
    bool is_cat_split = false;
    std::vector<uint64_t> cat_left_mask;
};

// One node of the current level: its range of the working row buffer and
// its totals over those rows (gradient, hessian, squared gradient, count).
struct ObliviousNode {
    uint64_t start = 0, end = 0;
    double G = 0.0, H = 0.0, S = 0.0, n = 0.0;
};

// What scoring a level reads; the gradients are passed apart because the
// signal gate scores a permuted copy with the same node totals.
struct ObliviousLevel {
    const BinnedData* data = nullptr;
    std::span<const uint32_t> rows;  // the working buffer
    std::span<const ObliviousNode> nodes;
    std::span<const double> hess;
    double lambda = 1.0, l1_reg = 0.0, gamma = 0.0, mcw = 1e-10;
    double gain_penalty = 0.0, leaf_var_shrink = 0.0;
    bool extra_trees = false;
    uint64_t seed = 0;
    uint64_t level = 0;
    std::span<const uint64_t> candidate_features;
    bool parallel = false;
    SumBuffers* buffers = nullptr;  // lent to the level's tasks; null: each allocates its own
    GrowProfile* profile = nullptr; // where the level's time goes, when profiled
};

// Feature f's best rule over the level (gain 0 when nothing beats 0).
LevelSplit eval_oblivious_feature(const ObliviousLevel& ctx, uint64_t f,
                                  std::span<const double> grad);

// The earliest candidate feature with the greatest positive level gain, or
// the empty rule (gain 0); in parallel over features when ctx.parallel.
LevelSplit eval_oblivious_level(const ObliviousLevel& ctx, std::span<const double> grad);

// eval_oblivious_level with the gradients already gathered over ctx.rows
// as gather_level_values gives them (non-empty).
LevelSplit eval_oblivious_level_gathered(const ObliviousLevel& ctx, std::span<const double> values);

// Whether a level is scored in parallel: >= 4 candidates and candidates x
// rows >= 100000 (the product wrapping at 64 bits).
bool oblivious_level_parallel(uint64_t n_candidates, uint64_t n_rows);

// Grows one tree of depth at most p.max_depth. Reads data, grad, hess,
// rows, lambda, l1_reg, gamma, min_child_weight, max_depth, feature_mask,
// seed, gain_penalty, extra_trees and leaf_var_shrink; no other setting.
// With a profile, adds where the time went (the bin sums as histograms);
// with `leaves`, hands over the row buffer and each leaf's range of it.
DecisionTree build_tree_oblivious(const GrowParams& p, GrowProfile* profile = nullptr,
                                  GrownLeafRanges* leaves = nullptr);

}  // namespace korvane
