#include "boost/round_tree_tasks.hpp"

#include <utility>

#include "boost/column_samplers.hpp"
#include "leaves/leaf_newton.hpp"
#include "platform/parallel.hpp"
#include "split/cyclic_partner.hpp"

namespace korvane {

std::vector<uint8_t> cyclic_task_mask(std::span<const uint64_t> order, uint64_t n_columns, uint64_t count,
                                      uint64_t round, uint64_t i) {
    std::vector<uint8_t> mask(n_columns, 0);
    if (n_columns == 0) return mask;
    const uint64_t f = i < order.size() ? order[i] : (count * round + i) % n_columns;
    if (f < n_columns) mask[f] = 1;
    return mask;
}

namespace {

TreeFeatures task_features(const RoundTasks& tasks, uint64_t i, platform::Rng& rng) {
    const KorvaneModel& m = tasks.grow.model;
    const BinnedData& data = tasks.grow.data;
    const uint64_t n = data.n_features;
    TreeFeatures out;
    if (i == 0 && tasks.main_effect && *tasks.main_effect < n) {
        out.mask.assign(n, 0);
        out.mask[*tasks.main_effect] = 1;
        out.main_effect = true;
        return out;
    }
    if (!m.cyclic_features) {
        out.mask = sample_features_for_round(column_sampling(m), rng, n, tasks.round.round, i);
        return out;
    }
    out.mask = cyclic_task_mask(tasks.cyclic_order, n, tasks.count, tasks.round.round, i);
    if (n > 0 && m.cyclic_partner_features && tasks.round.depth >= 2) {
        const uint64_t f = i < tasks.cyclic_order.size() ? tasks.cyclic_order[i]
                                                         : (tasks.count * tasks.round.round + i) % n;
        const PartnerSettings ps{m.cyclic_partner_bins, m.cyclic_partner_min_pressure_ratio, m.split_pessimism};
        if (auto partner = select_cyclic_partners(ps, data, f, tasks.grow.split_grad, tasks.grow.split_hess,
                                                  tasks.round.lambda))
            out.mask[*partner] = 1;
    }
    return out;
}

RoundTreeResult run_task(const RoundTasks& tasks, uint64_t i, uint64_t seed) {
    platform::Rng rng(seed);
    TreeSettings ts = tree_settings(tasks.grow.model, tasks.round, task_features(tasks, i, rng));
    const TreeRows rows =
        partition_round_tree(tasks.grow, tasks.round, i, ts, tasks.samples[i], false, rng);
    RoundTreeResult out;
    out.tree = grow_round_tree(tasks.grow, ts, rows, true, rng.next_u64());
    if (tasks.count > 1) scale_tree(out.tree, 1.0 / double(tasks.count));
    const std::span<const uint32_t> growing = rows.growing();
    out.rows.assign(growing.begin(), growing.end());
    return out;
}

}  // namespace

std::vector<RoundTreeResult> par_build_round_trees(const RoundTasks& tasks, std::span<const uint64_t> seeds) {
    return platform::parallel_collect(seeds.size(), [&](std::size_t i) { return run_task(tasks, i, seeds[i]); });
}

}  // namespace korvane
