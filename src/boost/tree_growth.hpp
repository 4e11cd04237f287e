// Growing one tree of a round and finishing it into the model: the steps
// both paths share (the trees built one after another and the parallel
// tasks of a round).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "boost/round_gradients.hpp"
#include "boost/round_trees.hpp"
#include "boost/row_partition.hpp"
#include "boost/split_audit.hpp"
#include "boost/tree_feature_choice.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// What one tree of the round grows with, besides its rows.
struct TreeSettings {
    uint64_t depth = 0;
    double lambda = 1.0;
    std::string_view policy;
    bool extra_trees = false;
    bool full_tree = true;  // false for the main-effect tree
    TreeFeatures features;
};

// The round's settings for a tree, or the main-effect tree's.
TreeSettings tree_settings(const KorvaneModel& m, const RoundSettings& round, TreeFeatures&& features);

// The round's vectors recomputed in place from the scores, without the
// round's shaping: bagging weights must not reach an honest refit, which
// estimates leaves from rows the tree never saw.
struct HonestRegradient {
    const RoundGradientInputs* loss = nullptr;  // null: the refit uses the vectors as they are
    std::span<const double> scores;
    std::span<double> grad, hess;
};

// The round inputs a grower reads; the parallel tasks share them read-only.
struct TreeGrowInputs {
    const KorvaneModel& model;
    const BinnedData& data;
    std::span<const double> split_grad, split_hess;  // what the split search sees
    std::span<const double> grad, hess;              // the round's vectors, for leaf refits
    std::span<const int8_t> monotone;
    bool transformed = false;   // the split criterion transforms the split targets
    bool focus_refit = false;   // residual focus or Adam's row factors shape the split targets
    bool fold_refit = false;    // grown on own-fold or out-of-sample blend gradients: leaves refit on grad
    HonestRegradient regradient = {};  // trees after one another with bagging weights and honest
};

// The tree's rows: honest, audit holdout or expert calibration rows split off.
struct TreeRows {
    Audit audit;
    RowPartition part;
    std::span<const uint32_t> sampled;
    std::span<const uint32_t> growing() const { return part.growing(sampled); }
    bool audited() const { return part.form == PartitionForm::AuditHoldout; }
};

TreeRows partition_round_tree(const TreeGrowInputs& in, const RoundSettings& round, uint64_t t,
                              const TreeSettings& ts, std::span<const uint32_t> sampled, bool expert_split,
                              platform::Rng& rng);

// Grows the tree with the given seed and refits its leaves from the round's
// vectors where the split targets or an audit ask for it. A parallel task
// (`task`) takes its grower switches from the model alone.
struct GrownTree {
    DecisionTree tree;
    std::vector<uint32_t> row_leaf;  // each sampled row's leaf (leaf-wise trees), else empty
    // Each row's leaf as the depth-wise grower or the leaf refit's walk placed
    // it, for the leave-one-out update.
    GrownLeaves grown;
    // A robust refit moved the leaves away from the Newton values of their
    // sums, which the leave-one-out update must then anchor on.
    bool refit_moved = false;
};
GrownTree grow_round_tree(const TreeGrowInputs& in, const TreeSettings& ts, const TreeRows& rows, bool task,
                          uint64_t seed);

// Whether a binary task's training scores take the leave-one-out update.
bool updates_leave_one_out(const KorvaneModel& model, const BinnedData& data);

// Post-steps (tree_factor first), score updates at the round's DART weight
// and the DART cache of the tree. loo_rows: the leave-one-out subset of a
// binary task; honest_rows: the rows an honest tree's leaves are estimated
// on; row_leaf: the grower's leaf of every sampled row, if known;
// grown: the depth-wise grower's leaves, used while the tree routes as grown;
// refit_moved: the leaf steps of the growth already moved the tree's values.
void finish_round_tree(RoundState& st, const RoundSettings& round, DecisionTree& tree, double tree_factor,
                       std::span<const uint32_t> loo_rows, std::span<const uint32_t> honest_rows,
                       std::span<const uint32_t> row_leaf, bool refit_moved, const GrownLeaves* grown = nullptr);

// The tree's weight, its share of the round (the tree_factor it was
// finished with) and the tree appended to the model; with out-of-sample
// ordered boosting the rows outside `sampled` take the tree's output.
void append_round_tree(RoundState& st, const RoundSettings& round, DecisionTree&& tree, double share,
                       std::span<const uint32_t> sampled);

}  // namespace korvane
