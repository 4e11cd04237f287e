// The parallel path of a round of several trees: one task per tree, all
// from the same gradients and scores, each with its own generator; the
// trees come back in task order, unscaled (the caller scales each by 1/k).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/round_trees.hpp"
#include "boost/tree_growth.hpp"

namespace korvane {

struct RoundTreeResult {
    DecisionTree tree;
    // The task's rows: its sample, and the partition that owns the rows split
    // off it (kept, as the grown leaves list them).
    std::span<const uint32_t> sampled;
    RowPartition part;
    std::span<const uint32_t> growing() const { return part.growing(sampled); }
    std::vector<uint32_t> row_leaf;  // each sampled row's leaf (leaf-wise tasks), else empty
    GrownLeaves grown;               // each row's leaf as grown, for the leave-one-out update
    bool out_of_bag_honest = false;  // the honest rows are the rows outside the sample
    bool refit_moved = false;        // a robust refit moved the leaves after growth
};

struct RoundTasks {
    const TreeGrowInputs& grow;
    const RoundSettings& round;
    uint64_t count = 0;
    std::optional<uint64_t> main_effect;     // task 0's feature
    std::span<const uint64_t> cyclic_order;  // the round's cyclic list (may be empty)
    // One row sample per task; empty when nothing is sampled, and then
    // every task takes `all_rows`.
    std::span<const std::vector<uint32_t>> samples;
    std::span<const uint32_t> all_rows;
    // One kept-histogram pool per task, or none.
    std::span<HistogramPool> kept_histograms;
    uint64_t view_turn = 0;  // the fit's view turns before the round
    std::span<const uint32_t> sample(uint64_t i) const {
        return samples.empty() ? all_rows : std::span<const uint32_t>(samples[i]);
    }
};

// The view turns tasks 0 .. k - 1 take: those that draw their columns from
// the feature views (neither the main-effect task nor a cyclic one).
uint64_t view_turns_taken(const RoundTasks& tasks, uint64_t k);

// The feature of task i of a cyclic round: entry i of the round's list,
// else column (k * r + i) mod F; none without columns.
std::optional<uint64_t> cyclic_task_feature(std::span<const uint64_t> order, uint64_t n_columns,
                                            uint64_t count, uint64_t round, uint64_t i);

// The grower, depth, lambda and extra-trees switch of task i of a
// heterogeneous round (three or more tasks) with round depth d and lambda:
// by i mod 3, the configured depth-wise tree; an oblivious tree of depth
// max(d - 1, 2) with twice the lambda; a depth-wise extra-trees tree one
// level deeper with half the lambda.
struct TaskGrowth {
    std::string_view policy;
    uint64_t depth;
    double lambda;
    bool extra_trees;
};
TaskGrowth hetero_task_growth(uint64_t i, uint64_t depth, double lambda, bool extra_trees);

// Runs task i with seeds[i] for every i; a fault in a task is rethrown
// after the join, the lowest task first.
std::vector<RoundTreeResult> par_build_round_trees(const RoundTasks& tasks, std::span<const uint64_t> seeds);

}  // namespace korvane
