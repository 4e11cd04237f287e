/*
 * Builds the trees of one round as independent parallel tasks. Each task picks its columns,
 * settles its growth settings, partitions its rows and grows its tree, then hands back the tree
 * with the row data needed to finish it. Tasks share the round's inputs, while the generator and
 * any kept-histogram pool belong to one task, so no task waits for another's tree.
 */
#include "boost/round_tree_tasks.hpp"

#include <utility>

#include "boost/column_samplers.hpp"
#include "grow/kept_histograms.hpp"
#include "platform/parallel.hpp"
#include "split/cyclic_partner.hpp"

namespace korvane {

std::optional<uint64_t> cyclic_task_feature(std::span<const uint64_t> order, uint64_t n_columns,
                                            uint64_t count, uint64_t round, uint64_t i) {
    if (n_columns == 0) return std::nullopt;
    // Past the end of the list the columns rotate: with 5 columns, 3 trees, round 2 and task 1,
    // the column is (3 * 2 + 1) % 5 = 2.
    const uint64_t f = i < order.size() ? order[i] : (count * round + i) % n_columns;
    return f < n_columns ? std::optional<uint64_t>(f) : std::nullopt;
}

// At depth 6 and lambda 1 the three shapes are depth 6 with lambda 1, depth 5 with lambda 2, and
// depth 7 with lambda 0.5.
TaskGrowth hetero_task_growth(uint64_t i, uint64_t depth, double lambda, bool extra_trees) {
    switch (i % 3) {
        case 0: return TaskGrowth{"depthwise", depth, lambda, extra_trees};
        case 1: return TaskGrowth{"oblivious", depth >= 3 ? depth - 1 : 2, 2.0 * lambda, false};
        default: return TaskGrowth{"depthwise", depth + 1, 0.5 * lambda, true};
    }
}

namespace {

bool task_main_effect(const RoundTasks& tasks, uint64_t i) {
    return i == 0 && tasks.main_effect && *tasks.main_effect < tasks.grow.data.n_features;
}

}  // namespace

// Counting from the task index gives each task its turn without a shared counter: with a valid
// main effect and view_turn 10, task 1 takes turn 10 and task 2 turn 11.
uint64_t view_turns_taken(const RoundTasks& tasks, uint64_t k) {
    if (tasks.grow.model.cyclic_features) return 0;
    uint64_t turns = 0;
    for (uint64_t i = 0; i < k; ++i) turns += !task_main_effect(tasks, i);
    return turns;
}

namespace {

TreeFeatures task_features(const RoundTasks& tasks, uint64_t i, platform::Rng& rng) {
    const KorvaneModel& m = tasks.grow.model;
    const BinnedData& data = tasks.grow.data;
    const uint64_t n = data.n_features;
    if (task_main_effect(tasks, i)) return main_effect_features(n, *tasks.main_effect);
    TreeFeatures out;
    if (!m.cyclic_features) {
        const uint64_t turn = tasks.view_turn + view_turns_taken(tasks, i);
        out.mask = sample_features_at_view_turn(column_sampling(m), rng, n, turn);
        return out;
    }
    out.mask.assign(n, 0);
    const std::optional<uint64_t> f = cyclic_task_feature(tasks.cyclic_order, n, tasks.count, tasks.round.round, i);
    // With no valid feature the mask stays all zero.
    if (!f) return out;
    out.mask[*f] = 1;
    // A partner needs a second level of splits to be combined with the first feature.
    if (m.cyclic_partner_features && tasks.round.depth >= 2) {
        const PartnerSettings ps{m.cyclic_partner_bins, m.cyclic_partner_min_pressure_ratio, m.split_pessimism};
        if (auto partner = select_cyclic_partners(ps, data, *f, tasks.grow.split_grad, tasks.grow.split_hess,
                                                  tasks.round.lambda))
            out.mask[*partner] = 1;
    }
    return out;
}

RoundTreeResult run_task(const RoundTasks& tasks, uint64_t i, uint64_t seed) {
    std::optional<KeptHistogramScope> kept;
    if (i < tasks.kept_histograms.size()) kept.emplace(tasks.kept_histograms[i]);
    platform::Rng rng(seed);
    const KorvaneModel& m = tasks.grow.model;
    TreeSettings ts = tree_settings(m, tasks.round, task_features(tasks, i, rng));
    // Main-effect trees keep the round's own growth settings.
    if (!ts.features.main_effect && m.hetero_trees && tasks.count >= 3) {
        const TaskGrowth h = hetero_task_growth(i, tasks.round.depth, tasks.round.lambda, m.extra_trees);
        ts.policy = h.policy;
        ts.depth = h.depth;
        ts.lambda = h.lambda;
        ts.extra_trees = h.extra_trees;
    }
    // Columns, partition and growth seed draw from the same generator in this order; changing the
    // order changes the trees a seed gives.
    TreeRows rows = partition_round_tree(tasks.grow, tasks.round, i, ts, tasks.sample(i), false, rng);
    RoundTreeResult out;
    GrownTree grown = grow_round_tree(tasks.grow, ts, rows, true, rng.next_u64());
    out.tree = std::move(grown.tree);
    out.row_leaf = std::move(grown.row_leaf);
    out.grown = std::move(grown.grown);
    out.refit_moved = grown.refit_moved;
    out.out_of_bag_honest = rows.part.form == PartitionForm::HonestOutOfBag;
    // Moving the partition keeps its rows where the grown leaves list them.
    out.sampled = rows.sampled;
    out.part = std::move(rows.part);
    return out;
}

}  // namespace

// The number of seeds sets how many tasks run, so it must agree with tasks.count, which the column
// rotation uses. The results' sampled spans point into the caller's samples or all_rows, which
// must outlive them.
std::vector<RoundTreeResult> par_build_round_trees(const RoundTasks& tasks, std::span<const uint64_t> seeds) {
    return platform::parallel_tasks(seeds.size(), [&](std::size_t i) { return run_task(tasks, i, seeds[i]); });
}

}  // namespace korvane
